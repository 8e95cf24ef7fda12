#pragma once

#include <cstdint>

#include "app/command_line.h"
#include "wav/output_file_set.h"

class AudioDecoder;

// One complete extraction, from the parsed command line to the exit status: 0 exactly when the
// completion message was printed, -1 on every other path.
int ExtractionRun(const ExtractionOptions& options);

// The same run on a given decoder (the tests pass a scripted stand-in). Output files turn RF64
// once their data pass `rf64ThresholdBytes` (OutputFileSet); the tests lower it to cross it with
// small files.
int ExtractionRun(const ExtractionOptions& options, AudioDecoder& decoder,
                  std::uint64_t rf64ThresholdBytes = kMaxWavDataBytes);
