#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/stream_format.h"

class ChannelWriter;

// Every output file is a 44-byte RIFF WAVE header for mono PCM followed directly by the samples:
//   0 "RIFF" | 4 riffSize = dataSize + 36 | 8 "WAVE" | 12 "fmt " | 16 fmtSize 16 | 20 format 1 (PCM)
//   22 channels 1 | 24 sampleRate | 28 byteRate | 32 blockAlign | 34 bitsPerSample | 36 "data"
//   40 dataSize
// 36 = 4 ("WAVE") + 24 (the "fmt " chunk with its 8-byte chunk header) + 8 (the "data" chunk
// header): the bytes after the riffSize field that are not sample data.
inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::uint32_t kWavHeaderOverhead = 36;

using WavHeader = std::array<std::uint8_t, kWavHeaderBytes>;

// A file whose data pass what the 44-byte header can describe is RF64 (EBU Tech 3306) instead:
//   0 "RF64" | 4 0xFFFFFFFF | 8 "WAVE" | 12 "ds64" | 16 ds64Size 28 | 20 riffSize (64 bits)
//   28 dataSize (64 bits) | 36 sampleCount (64 bits) | 44 tableLength 0 | 48 the "fmt " chunk of
//   the 44-byte header (24 bytes) | 72 "data" | 76 0xFFFFFFFF
// Both 32-bit sizes say "see ds64". riffSize counts the bytes after the first 8: dataSize + 72.
// 36 = 8 (the "ds64" chunk header) + 28 (three 64-bit sizes and the 32-bit table length): what the
// RF64 header adds in front of the "fmt " chunk, and so how far the data moves when a file turns.
inline constexpr std::size_t kRf64HeaderBytes = 80;
inline constexpr std::size_t kDs64ChunkBytes = 36;

using Rf64Header = std::array<std::uint8_t, kRf64HeaderBytes>;

// The header for `format` with `dataBytes` of samples. bitsPerSample is cut to its low 16 bits
// (b16); byteRate is sampleRate * b16 in wrapping 32-bit arithmetic, then divided by 8; blockAlign
// is b16 / 8. No channel factor: every file is mono. Values are taken as they come, unchecked.
WavHeader BuildWavHeader(const StreamFormat& format, std::uint32_t dataBytes);

// The RF64 header for `format` with `dataBytes` of samples: its "fmt " chunk is the one of
// BuildWavHeader; sampleCount is dataBytes / blockAlign (0 when blockAlign is 0), the samples of one
// mono file.
Rf64Header BuildRf64Header(const StreamFormat& format, std::uint64_t dataBytes);

// Writes the open-time header (an empty file: riffSize 36, dataSize 0) to a freshly opened writer.
void WriteWavHeader(ChannelWriter& stream, const StreamFormat& format);

// Outcome of patching a finished file's header.
enum class FinalizeResult {
  Patched,      // the size fields now describe `dataBytes` (or the file was too short to hold a
                // header, in which case it is left exactly as it was)
  OpenFailed,   // "Failed to open WAV file to update header: <path>" has been printed, with the
                // system's reason on a cause line
  WriteFailed,  // the file opened, but the patched header could not be written back; nothing
                // printed, and errno holds the system's reason
};

// Reopens the closed file at `path` for reading and writing, reads its header and writes it back at
// offset 0 with its sizes set for `dataBytes`. A file that begins with "RF64" gets the three sizes
// of its ds64 chunk (sampleCount from the blockAlign it holds); any other gets riffSize
// dataBytes + 36 and dataSize dataBytes, both cut to 32 bits (wrapping). Every other header byte
// stays as read. The caller must have closed the writer of that file first.
FinalizeResult FinalizeWavHeader(const std::string& path, std::uint64_t dataBytes);
