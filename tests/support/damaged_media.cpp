#include "support/damaged_media.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::uint8_t ByteAt(const std::string& bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

}  // namespace

std::string WithRandomAdtsPayloads(std::string adts, unsigned seed) {
  std::mt19937 random(seed);
  for (std::size_t at = 0; at + 7 <= adts.size();) {
    EXPECT_TRUE(ByteAt(adts, at) == 0xFF && (ByteAt(adts, at + 1) & 0xF0) == 0xF0) << "no ADTS header at " << at;
    // The 13-bit frame length spans bytes 3 to 5; the header is 7 bytes, 9 with a checksum.
    const std::size_t length = (std::size_t{ByteAt(adts, at + 3) & 3u} << 11) |
                               (std::size_t{ByteAt(adts, at + 4)} << 3) | (ByteAt(adts, at + 5) >> 5);
    const std::size_t header = (ByteAt(adts, at + 1) & 1) != 0 ? 7 : 9;
    if (length < header) break;
    for (std::size_t i = at + header; i < at + length && i < adts.size(); ++i) adts[i] = static_cast<char>(random());
    at += length;
  }
  return adts;
}

std::string WithMiddleMp3FrameAt48k(std::string mp3) {
  std::size_t at = 0;
  if (mp3.compare(0, 3, "ID3") == 0) {  // a tag of 10 bytes plus a 28-bit size in 7-bit bytes
    at = 10 + ((std::size_t{ByteAt(mp3, 6)} << 21) | (std::size_t{ByteAt(mp3, 7)} << 14) |
               (std::size_t{ByteAt(mp3, 8)} << 7) | ByteAt(mp3, 9));
  }
  // A 44.1 kHz frame is 144 * bit rate / 44100 bytes, plus its padding byte.
  static const unsigned kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  std::vector<std::size_t> frames;
  while (at + 4 <= mp3.size() && ByteAt(mp3, at) == 0xFF && (ByteAt(mp3, at + 2) & 0x0C) == 0) {
    frames.push_back(at);
    at += 144000 * kKbps[ByteAt(mp3, at + 2) >> 4] / 44100 + ((ByteAt(mp3, at + 2) >> 1) & 1);
  }
  EXPECT_GT(frames.size(), 20u) << "not a 44.1 kHz MP3 file";
  if (frames.empty()) return mp3;
  // Sampling-rate index (bits 3-2 of the third header byte): 00 is 44.1 kHz, 01 is 48 kHz.
  const std::size_t header = frames[frames.size() / 2];
  mp3[header + 2] = static_cast<char>((ByteAt(mp3, header + 2) & ~0x0Cu) | 0x04u);
  return mp3;
}
