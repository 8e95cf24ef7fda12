#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Damage done on purpose to good media files, the way broken hardware or transmission does it.

// `bytes` with `count` bytes from `at` on (as far as there are any) replaced by pseudo-random
// bytes from `seed`.
std::string WithBytesReplaced(std::string bytes, std::size_t at, std::size_t count, unsigned seed);

// ADTS AAC (a .aac file) with every frame's header kept and its payload replaced by pseudo-random
// bytes from `seed`: every packet reaches the decoder, and none of them decodes.
std::string WithRandomAdtsPayloads(std::string adts, unsigned seed);

// A 44.1 kHz MPEG-1 layer III file whose middle frame header claims 48 kHz: the decoder reads that
// frame at 48 kHz (and, having misplaced the start of the next one, skips that one as damaged).
std::string WithMiddleMp3FrameAt48k(std::string mp3);

// Where one MPEG audio layer III frame lies in a file: its first byte, its length, and the length
// of what comes before its main data (header, CRC and side information).
struct Mp3FrameSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t sideInfoEnd = 0;
};

// The layer III frames of an MP3 file (MPEG-1, 2 or 2.5), one after the other from the start or
// from the end of its ID3v2 tag, up to the first place where no frame header stands.
std::vector<Mp3FrameSpan> Mp3Frames(const std::string& mp3);

// The part of the middle frame of an MP3 file that is damaged, as a dropout or a bit error would.
enum class Mp3FramePart {
  Header,           // its 4 header bytes zeroed: the frame is no longer found
  SideInformation,  // the bytes between its header and its main data replaced by pseudo-random bytes
  MainData,         // the main data within its bytes replaced by pseudo-random bytes
};
std::string WithMiddleMp3FrameDamaged(std::string mp3, Mp3FramePart part, unsigned seed);

// An Ogg file with `count` bytes in the middle of the body of its middle page replaced by
// pseudo-random bytes from `seed`, and the page's checksum made right again: the demuxer hands
// the packets of that page on, and the decoder finds some of them damaged.
std::string WithOggPageBytesReplaced(std::string ogg, std::size_t count, unsigned seed);
