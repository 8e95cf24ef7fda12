#pragma once

#include "app/command_line.h"

class AudioDecoder;

// One complete extraction, from the parsed command line to the exit status: 0 exactly when the
// completion message was printed, -1 on every other path.
int ExtractionRun(const ExtractionOptions& options);

// The same run on a given decoder (the tests pass a scripted stand-in).
int ExtractionRun(const ExtractionOptions& options, AudioDecoder& decoder);
