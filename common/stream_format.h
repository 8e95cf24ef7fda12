#pragma once

#include <cstdint>

// The format that the decoder actually delivers, read back once after the output type is set.
// Every consumer works from these values, never from the requested ones; a field is 0 when the
// decoder does not report it.
struct StreamFormat {
  std::uint32_t channelCount = 0;
  std::uint32_t sampleRate = 0;     // frames per second
  std::uint32_t bitsPerSample = 0;  // bits in one sample

  // Whole bytes that one sample occupies: 0 below 8 bits, 3 for 24 bits, 2 for 20 bits.
  std::uint32_t BytesPerSample() const { return bitsPerSample >> 3; }
};

// One decoded block lent by the audio stream reader: interleaved little-endian PCM frames, each
// frame `channelCount` samples in channel order. `currentLength` need not be a whole number of
// frames. Valid only until the block is returned to the reader; read in place, never kept.
struct PcmBuffer {
  const std::uint8_t* data = nullptr;
  std::uint32_t currentLength = 0;
};
