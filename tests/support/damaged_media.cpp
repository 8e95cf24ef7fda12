#include "support/damaged_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

std::uint8_t ByteAt(const std::string& bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

}  // namespace

std::string WithBytesReplaced(std::string bytes, std::size_t at, std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  for (std::size_t i = at; i < at + count && i < bytes.size(); ++i) bytes[i] = static_cast<char>(random());
  return bytes;
}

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

std::vector<Mp3FrameSpan> Mp3Frames(const std::string& mp3) {
  std::size_t at = 0;
  if (mp3.compare(0, 3, "ID3") == 0 && mp3.size() >= 10) {  // a tag of 10 bytes plus a 28-bit size in 7-bit bytes
    at = 10 + ((std::size_t{ByteAt(mp3, 6)} << 21) | (std::size_t{ByteAt(mp3, 7)} << 14) |
               (std::size_t{ByteAt(mp3, 8)} << 7) | ByteAt(mp3, 9));
  }
  // Layer III bit rates in kb/s by index, for MPEG-1 and for MPEG-2 and 2.5; rates in Hz for
  // MPEG-1 (MPEG-2 halves them, MPEG-2.5 quarters them).
  static const unsigned kKbps[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
  static const unsigned kRates[3] = {44100, 48000, 32000};
  std::vector<Mp3FrameSpan> frames;
  while (at + 4 <= mp3.size()) {
    const unsigned b1 = ByteAt(mp3, at + 1);
    const unsigned b2 = ByteAt(mp3, at + 2);
    const unsigned version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const unsigned bitRateIndex = b2 >> 4;
    const unsigned rateIndex = (b2 >> 2) & 3;
    if (ByteAt(mp3, at) != 0xFF || (b1 & 0xE0) != 0xE0 || version == 1 || ((b1 >> 1) & 3) != 1 ||
        bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3) {
      break;
    }
    const bool mpeg1 = version == 3;
    const unsigned rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const bool mono = (ByteAt(mp3, at + 3) >> 6) == 3;
    // 1152 samples a frame in MPEG-1, 576 in the others: 144 or 72 bytes per kb/s per kHz.
    const std::size_t size = (mpeg1 ? 144000 : 72000) * kKbps[mpeg1 ? 0 : 1][bitRateIndex] / rate + ((b2 >> 1) & 1);
    // Side information: 17 or 32 bytes in MPEG-1 (mono, stereo), 9 or 17 in the others.
    const std::size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const std::size_t crc = (b1 & 1) == 0 ? 2 : 0;
    frames.push_back({at, size, 4 + crc + sideInfo});
    at += size;
  }
  return frames;
}

std::string WithMiddleMp3FrameAt48k(std::string mp3) {
  const std::vector<Mp3FrameSpan> frames = Mp3Frames(mp3);
  EXPECT_GT(frames.size(), 20u) << "not an MP3 file";
  if (frames.empty()) return mp3;
  // Sampling-rate index (bits 3-2 of the third header byte): 00 is 44.1 kHz, 01 is 48 kHz.
  const std::size_t header = frames[frames.size() / 2].offset;
  EXPECT_EQ(ByteAt(mp3, header + 1) & 0x18u, 0x18u) << "not MPEG-1";
  EXPECT_EQ(ByteAt(mp3, header + 2) & 0x0Cu, 0u) << "not 44.1 kHz";
  mp3[header + 2] = static_cast<char>((ByteAt(mp3, header + 2) & ~0x0Cu) | 0x04u);
  return mp3;
}

std::string WithMiddleMp3FrameDamaged(std::string mp3, Mp3FramePart part, unsigned seed) {
  const std::vector<Mp3FrameSpan> frames = Mp3Frames(mp3);
  EXPECT_GT(frames.size(), 20u) << "not an MP3 file";
  if (frames.empty()) return mp3;
  const Mp3FrameSpan& frame = frames[frames.size() / 2];
  switch (part) {
    case Mp3FramePart::Header:
      return mp3.replace(frame.offset, 4, 4, '\0');
    case Mp3FramePart::SideInformation:
      return WithBytesReplaced(std::move(mp3), frame.offset + 4, frame.sideInfoEnd - 4, seed);
    case Mp3FramePart::MainData:
      return WithBytesReplaced(std::move(mp3), frame.offset + frame.sideInfoEnd, frame.size - frame.sideInfoEnd, seed);
  }
  return mp3;
}

namespace {

// Ogg's page checksum: CRC-32 with the polynomial 0x04C11DB7, not reflected, starting from 0,
// over the whole page with its checksum field zeroed.
std::uint32_t OggChecksum(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t crc = 0;
  for (std::size_t i = at; i < at + size; ++i) {
    crc ^= std::uint32_t{ByteAt(bytes, i)} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? crc << 1 ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

}  // namespace

std::string WithOggPageBytesReplaced(std::string ogg, std::size_t count, unsigned seed) {
  // A page: "OggS", version, flags, granule position (8), serial (4), sequence (4), checksum (4),
  // the number of lacing values, the lacing values (one byte each, adding up to the body's size),
  // then the body.
  struct Page {
    std::size_t offset, headerSize, bodySize;
  };
  std::vector<Page> pages;
  for (std::size_t at = 0; at + 27 <= ogg.size() && ogg.compare(at, 4, "OggS") == 0;) {
    const std::size_t segments = ByteAt(ogg, at + 26);
    if (at + 27 + segments > ogg.size()) break;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += ByteAt(ogg, at + 27 + i);
    pages.push_back({at, 27 + segments, body});
    at += 27 + segments + body;
  }
  EXPECT_GE(pages.size(), 3u) << "not an Ogg file";
  if (pages.empty()) return ogg;
  const Page& page = pages[pages.size() / 2];
  const std::size_t at = page.offset + page.headerSize + page.bodySize / 2 - std::min(count, page.bodySize) / 2;
  ogg = WithBytesReplaced(std::move(ogg), at, std::min(count, page.bodySize), seed);
  ogg.replace(page.offset + 22, 4, 4, '\0');
  const std::uint32_t crc = OggChecksum(ogg, page.offset, page.headerSize + page.bodySize);
  for (int i = 0; i < 4; ++i) ogg[page.offset + 22 + i] = static_cast<char>(crc >> (8 * i));  // little-endian
  return ogg;
}
