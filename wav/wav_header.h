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

// The header for `format` with `dataBytes` of samples. bitsPerSample is cut to its low 16 bits
// (b16); byteRate is sampleRate * b16 in wrapping 32-bit arithmetic, then divided by 8; blockAlign
// is b16 / 8. No channel factor: every file is mono. Values are taken as they come, unchecked.
WavHeader BuildWavHeader(const StreamFormat& format, std::uint32_t dataBytes);

// Writes the open-time header (an empty file: riffSize 36, dataSize 0) to a freshly opened writer.
void WriteWavHeader(ChannelWriter& stream, const StreamFormat& format);

// Outcome of patching a finished file's header.
enum class FinalizeResult {
  Patched,      // both size fields now describe `dataBytes` (or the file was too short to hold a
                // header, in which case it is left exactly as it was)
  OpenFailed,   // "Failed to open WAV file to update header: <path>" has been printed, with the
                // system's reason on a cause line
  WriteFailed,  // the file opened, but the patched header could not be written back; nothing
                // printed, and errno holds the system's reason
};

// Reopens the closed file at `path` for reading and writing, reads its first 44 bytes, sets
// riffSize to dataBytes + 36 (wrapping) and dataSize to dataBytes, and writes all 44 bytes back at
// offset 0. The caller must have closed the writer of that file first.
FinalizeResult FinalizeWavHeader(const std::string& path, std::uint32_t dataBytes);
