#pragma once

#include "common/stream_format.h"

class OutputFileSet;

// De-interleaves one decoded buffer into the channel files of `files` (opened for `format`) and,
// when the set has a combined file, appends the per-frame truncating average of all channels to
// it. Never fails; a trailing partial frame is ignored.
void SplitAndMix(const PcmBuffer& buffer, const StreamFormat& format, OutputFileSet& files);
