#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a test needs to know of a WAV file the tool wrote, read from its bytes.
struct WavFile {
  bool rf64 = false;            // the RF64 layout; its sizes are those of the ds64 chunk
  std::uint64_t riffSize = 0;
  std::uint16_t audioFormat = 0;
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t byteRate = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint64_t dataSize = 0;
  std::uint64_t sampleCount = 0;  // RF64 only
  std::string data;       // the bytes after the header
  std::size_t fileSize = 0;
};

// Parses the two header layouts the tool writes: 44 bytes, or 80 bytes of RF64 whose 32-bit sizes
// are 0xFFFFFFFF. Returns false (with `why`) when the bytes are not such a file or when its size
// fields do not describe exactly the bytes it holds.
bool ReadToolWav(const std::string& path, WavFile* wav, std::string* why);

// Asks an independent reader (Python's wave module) for channels, sample width, rate and frame
// count: "1 2 44100 22050". Empty when it rejects the file.
std::string IndependentWavInfo(const std::string& path);

// Channel `channel` of interleaved 16-bit frames.
std::string ChannelOf(const std::string& interleaved, int channels, int channel);

// The truncating average of all channels of each frame, as 16-bit little-endian samples.
std::string TruncatedAverage(const std::string& interleaved, int channels);

// Bytes as upper-case hex pairs separated by spaces ("52 49 46 46"), for readable comparisons.
std::string Hex(const std::string& bytes);

// "" when equal, otherwise where the first differing 16-bit sample is.
std::string FirstDifference(const std::string& expected, const std::string& actual);
