/*
 * These helpers read the audio length an input's header states and judge whether the decoded audio
 * fell short of it. WavDataChunkBytes walks the RIFF chunks of a WAV head, and EndsEarly and
 * EarlyEndWarning compare and report the two lengths.
 */
#include "decode/stated_length.h"

#include <cstdio>

namespace {

std::uint64_t LittleEndian(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  // Bytes are read from the last to the first, so the first byte ends up least significant: 10 00
  // 00 00 gives 16. The caller ensures at + count stays within `bytes`.
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

bool StatesLengthExactly(std::string_view demuxer) {
  // Names are compared exactly, so the MP4 family must match FFmpeg's full comma-separated name.
  for (const char* name : {"wav", "aiff", "flac", "mp3", "mov,mp4,m4a,3gp,3g2,mj2"}) {
    if (demuxer == name) return true;
  }
  return false;
}

std::uint64_t WavDataChunkBytes(std::string_view head) {
  if (head.size() < 12 || head.substr(8, 4) != "WAVE") return 0;
  const std::string_view form = head.substr(0, 4);
  const bool wide = form == "RF64" || form == "BW64";
  if (form != "RIFF" && !wide) return 0;
  // ds64 holds the 64-bit RIFF size, then the data size, then the sample count.
  std::uint64_t ds64DataBytes = 0;
  // Chunks: a 4-byte id, a 32-bit size, the contents, and a pad byte after an odd size.
  for (std::uint64_t at = 12; at + 8 <= head.size();) {
    const std::string_view id = head.substr(at, 4);
    const std::uint64_t size = LittleEndian(head, at + 4, 4);
    // In ds64 the data size sits 16 bytes in: the 8-byte chunk header, then the 64-bit RIFF size.
    // A ds64 that is cut short or missing before data leaves the size at 0.
    if (id == "ds64" && at + 24 <= head.size()) ds64DataBytes = LittleEndian(head, at + 16, 8);
    if (id == "data") {
      if (wide) return ds64DataBytes;
      return size == 0xFFFFFFFF ? 0 : size;
    }
    // An odd size is padded: a 17-byte chunk advances 8 + 17 + 1 = 26. A head that ends before
    // data leaves the loop with 0.
    at += 8 + size + (size & 1);
  }
  return 0;
}

bool EndsEarly(double decodedSeconds, double statedSeconds) {
  const double missing = statedSeconds - decodedSeconds;
  // Stated 300 s and decoded 298 s: 2 s are missing, which is more than 1 s but not more than the
  // 3 s that 1 % allows, so the input does not count as ending early.
  return missing > 1.0 && missing > 0.01 * statedSeconds;
}

std::string EarlyEndWarning(double decodedSeconds, double statedSeconds) {
  char text[160];
  std::snprintf(text, sizeof text, "Warning: The input ended after %.1f s of its stated %.1f s; it may be cut short.",
                decodedSeconds, statedSeconds);
  return text;
}
