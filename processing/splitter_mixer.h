#pragma once

#include "common/stream_format.h"

class OutputFileSet;

// De-interleaves one decoded buffer into the channel files and, when the combined file is in use,
// appends the per-frame truncating average of all channels to it. Never fails; a trailing partial
// frame is ignored.
void SplitAndMix(const PcmBuffer& buffer, const StreamFormat& format, bool writeCombinedMono, OutputFileSet& files);
