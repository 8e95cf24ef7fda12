#pragma once

#include <string>

// Damage done on purpose to good media files, the way broken hardware or transmission does it.

// ADTS AAC (a .aac file) with every frame's header kept and its payload replaced by pseudo-random
// bytes from `seed`: every packet reaches the decoder, and none of them decodes.
std::string WithRandomAdtsPayloads(std::string adts, unsigned seed);

// A 44.1 kHz MPEG-1 layer III file whose middle frame header claims 48 kHz: the decoder reads that
// frame at 48 kHz (and, having misplaced the start of the next one, skips that one as damaged).
std::string WithMiddleMp3FrameAt48k(std::string mp3);
