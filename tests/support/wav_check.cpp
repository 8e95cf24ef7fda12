/*
 * Gives WAV tests their checks. ReadToolWav parses only the tool's two fixed header layouts and
 * requires every size field to match the file length. IndependentWavInfo cross-checks a file
 * through Python's wave module. The remaining helpers slice, average, compare and print 16-bit
 * little-endian sample bytes.
 */
#include "support/wav_check.h"

#include <cstring>

#include "support/process.h"

namespace {

// Little-endian read with no bounds check; callers first make sure the bytes exist.
std::uint32_t U32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

std::uint16_t U16(const std::string& b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

std::uint64_t U64(const std::string& b, std::size_t at) { return U32(b, at) | std::uint64_t{U32(b, at + 4)} << 32; }

std::int16_t S16(const std::string& b, std::size_t at) { return static_cast<std::int16_t>(U16(b, at)); }

}  // namespace

bool ReadToolWav(const std::string& path, WavFile* wav, std::string* why) {
  if (!PathExists(path)) {
    *why = "missing";
    return false;
  }
  const std::string b = ReadFileBytes(path);
  wav->fileSize = b.size();
  wav->rf64 = b.compare(0, 4, "RF64") == 0;
  // The "fmt " chunk and the "data" header follow the ds64 chunk in RF64.
  const std::size_t fmt = wav->rf64 ? 48 : 12;
  // 48 is the 12-byte RIFF header plus a 36-byte ds64 chunk (8 + 28). The 32 that follow hold the
  // 24-byte "fmt " chunk and the 8-byte "data" header, giving 44 or 80.
  const std::size_t headerSize = fmt + 32;
  if (b.size() < headerSize) {
    *why = "shorter than a header: " + std::to_string(b.size()) + " bytes";
    return false;
  }
  // Beyond the tags, the fmt size must be 16. In RF64 the 32-bit RIFF and data sizes must be
  // 0xFFFFFFFF, the ds64 size 28, and its table count at offset 44 zero.
  if ((!wav->rf64 && b.compare(0, 4, "RIFF") != 0) || b.compare(8, 4, "WAVE") != 0 ||
      b.compare(fmt, 4, "fmt ") != 0 || U32(b, fmt + 4) != 16 || b.compare(fmt + 24, 4, "data") != 0 ||
      (wav->rf64 && (U32(b, 4) != 0xFFFFFFFFu || b.compare(12, 4, "ds64") != 0 || U32(b, 16) != 28 ||
                     U32(b, 44) != 0 || U32(b, 76) != 0xFFFFFFFFu))) {
    *why = "not the tool's header layout";
    return false;
  }
  wav->audioFormat = U16(b, fmt + 8);
  wav->channels = U16(b, fmt + 10);
  wav->sampleRate = U32(b, fmt + 12);
  wav->byteRate = U32(b, fmt + 16);
  wav->blockAlign = U16(b, fmt + 20);
  wav->bitsPerSample = U16(b, fmt + 22);
  if (wav->rf64) {
    // ds64 holds riffSize, dataSize and sampleCount as 64-bit fields at 20, 28 and 36.
    wav->riffSize = U64(b, 20);
    wav->dataSize = U64(b, 28);
    wav->sampleCount = U64(b, 36);
  } else {
    wav->riffSize = U32(b, 4);
    wav->dataSize = U32(b, 40);
  }
  wav->data = b.substr(headerSize);
  // For example, a 2044-byte plain file needs dataSize 2000 and riffSize 2036. RF64 also needs
  // sampleCount = dataSize / blockAlign, taken as 0 when blockAlign is 0.
  if (wav->dataSize != b.size() - headerSize || wav->riffSize != b.size() - 8 ||
      (wav->rf64 && wav->sampleCount != (wav->blockAlign == 0 ? 0 : wav->dataSize / wav->blockAlign))) {
    *why = "sizes do not match the file: riffSize " + std::to_string(wav->riffSize) + ", dataSize " +
           std::to_string(wav->dataSize) + ", sampleCount " + std::to_string(wav->sampleCount) + ", file " +
           std::to_string(b.size()) + " bytes";
    return false;
  }
  return true;
}

std::string IndependentWavInfo(const std::string& path) {
  const ProcessResult r = RunProcess(
      {"/usr/bin/python3", "-c",
       "import sys, wave\n"
       "w = wave.open(sys.argv[1], 'rb')\n"
       "n = w.getnframes()\n"
       "assert len(w.readframes(n)) == n * w.getsampwidth() * w.getnchannels()\n"
       "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), n)\n",
       path});
  // Any Python failure, including the assert that every frame could be read, exits nonzero and so
  // gives "".
  if (r.exitStatus != 0) return "";
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string ChannelOf(const std::string& interleaved, int channels, int channel) {
  std::string out;
  const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / frameBytes;
  out.reserve(frames * 2);
  // Assumes 2-byte samples and drops a trailing partial frame. With 2 channels, channel 1 takes
  // bytes 2..3 of each 4-byte frame.
  for (std::size_t i = 0; i < frames; ++i) out.append(interleaved, i * frameBytes + 2 * channel, 2);
  return out;
}

std::string TruncatedAverage(const std::string& interleaved, int channels) {
  std::string out;
  const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / frameBytes;
  for (std::size_t i = 0; i < frames; ++i) {
    std::int32_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += S16(interleaved, i * frameBytes + 2 * c);
    // The sum is 32-bit, so it cannot overflow, and the division rounds toward zero: samples -3
    // and 0 average to -1, not -2.
    const auto avg = static_cast<std::uint16_t>(static_cast<std::int16_t>(sum / channels));  // C++ truncates
    out += static_cast<char>(avg & 0xFF);
    out += static_cast<char>(avg >> 8);
  }
  return out;
}

std::string FirstDifference(const std::string& expected, const std::string& actual) {
  const std::size_t n = std::min(expected.size(), actual.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (expected[i] != actual[i]) {
      // The sample index is the byte index / 2, so byte 5 is in sample 2.
      return "first difference at sample " + std::to_string(i / 2) + " (byte " + std::to_string(i) + ")";
    }
  }
  if (expected.size() != actual.size()) {
    return "lengths differ: expected " + std::to_string(expected.size()) + " bytes, got " +
           std::to_string(actual.size());
  }
  return "";
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
