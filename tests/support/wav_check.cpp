#include "support/wav_check.h"

#include <cstring>

#include "support/process.h"

namespace {

std::uint32_t U32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

std::uint16_t U16(const std::string& b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

std::int16_t S16(const std::string& b, std::size_t at) { return static_cast<std::int16_t>(U16(b, at)); }

}  // namespace

bool ReadToolWav(const std::string& path, WavFile* wav, std::string* why) {
  if (!PathExists(path)) {
    *why = "missing";
    return false;
  }
  const std::string b = ReadFileBytes(path);
  wav->fileSize = b.size();
  if (b.size() < 44) {
    *why = "shorter than a header: " + std::to_string(b.size()) + " bytes";
    return false;
  }
  if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 || b.compare(36, 4, "data") != 0 ||
      U32(b, 16) != 16) {
    *why = "not the tool's header layout";
    return false;
  }
  wav->riffSize = U32(b, 4);
  wav->audioFormat = U16(b, 20);
  wav->channels = U16(b, 22);
  wav->sampleRate = U32(b, 24);
  wav->byteRate = U32(b, 28);
  wav->blockAlign = U16(b, 32);
  wav->bitsPerSample = U16(b, 34);
  wav->dataSize = U32(b, 40);
  wav->data = b.substr(44);
  if (wav->dataSize != b.size() - 44 || wav->riffSize != b.size() - 8) {
    *why = "sizes do not match the file: riffSize " + std::to_string(wav->riffSize) + ", dataSize " +
           std::to_string(wav->dataSize) + ", file " + std::to_string(b.size()) + " bytes";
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
