#include "wav/wav_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "wav/channel_writer.h"

namespace {

void PutTag(std::uint8_t* h, std::size_t at, const char (&tag)[5]) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(tag[i]);
}

void PutU16(std::uint8_t* h, std::size_t at, std::uint16_t v) {
  h[at] = static_cast<std::uint8_t>(v);
  h[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::uint8_t* h, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutU64(std::uint8_t* h, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutSizes(WavHeader& h, std::uint32_t dataBytes) {
  PutU32(h.data(), 4, dataBytes + kWavHeaderOverhead);  // wraps modulo 2^32 past 4 GiB
  PutU32(h.data(), 40, dataBytes);
}

// Offsets in the RF64 header; its "fmt " chunk starts at 48 instead of 12.
constexpr std::size_t kRf64FmtAt = 12 + kDs64ChunkBytes;
constexpr std::size_t kRf64BlockAlignAt = kRf64FmtAt + 20;

// The ds64 sizes. The samples are counted in blockAlign units as the header states them.
void PutRf64Sizes(Rf64Header& h, std::uint64_t dataBytes) {
  const std::uint16_t blockAlign = static_cast<std::uint16_t>(h[kRf64BlockAlignAt] | h[kRf64BlockAlignAt + 1] << 8);
  PutU64(h.data(), 20, dataBytes + (kRf64HeaderBytes - 8));
  PutU64(h.data(), 28, dataBytes);
  PutU64(h.data(), 36, blockAlign == 0 ? 0 : dataBytes / blockAlign);
}

// read()/write() may move fewer bytes than asked; these retry until done, EOF or error.
bool ReadFully(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no error number for a write that stored nothing
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

WavHeader BuildWavHeader(const StreamFormat& format, std::uint32_t dataBytes) {
  const auto b16 = static_cast<std::uint16_t>(format.bitsPerSample);
  WavHeader h{};
  PutTag(h.data(), 0, "RIFF");
  PutTag(h.data(), 8, "WAVE");
  PutTag(h.data(), 12, "fmt ");
  PutU32(h.data(), 16, 16);  // size of the PCM format block that follows
  PutU16(h.data(), 20, 1);   // PCM
  PutU16(h.data(), 22, 1);   // mono
  PutU32(h.data(), 24, format.sampleRate);
  PutU32(h.data(), 28, static_cast<std::uint32_t>(format.sampleRate * std::uint32_t{b16}) >> 3);
  PutU16(h.data(), 32, static_cast<std::uint16_t>(b16 >> 3));
  PutU16(h.data(), 34, b16);
  PutTag(h.data(), 36, "data");
  PutSizes(h, dataBytes);
  return h;
}

Rf64Header BuildRf64Header(const StreamFormat& format, std::uint64_t dataBytes) {
  const WavHeader wav = BuildWavHeader(format, 0);
  Rf64Header h{};
  PutTag(h.data(), 0, "RF64");
  PutU32(h.data(), 4, 0xFFFFFFFFu);
  PutTag(h.data(), 8, "WAVE");
  PutTag(h.data(), 12, "ds64");
  PutU32(h.data(), 16, kDs64ChunkBytes - 8);
  // 44: tableLength 0, as value-initialised.
  std::copy(wav.begin() + 12, wav.begin() + 36, h.begin() + kRf64FmtAt);  // the "fmt " chunk
  PutTag(h.data(), 72, "data");
  PutU32(h.data(), 76, 0xFFFFFFFFu);
  PutRf64Sizes(h, dataBytes);
  return h;
}

void WriteWavHeader(ChannelWriter& stream, const StreamFormat& format) {
  const WavHeader header = BuildWavHeader(format, 0);
  stream.Append(header.data(), header.size());
}

FinalizeResult FinalizeWavHeader(const std::string& path, std::uint64_t dataBytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    WriteErrorLine("Failed to open WAV file to update header: " + path);
    WriteCauseLine(path, std::strerror(error));
    return FinalizeResult::OpenFailed;
  }
  // A file too short to hold its kind of header is left exactly as it was.
  std::uint8_t tag[4] = {};
  bool written = true;
  if (ReadFully(fd, tag, sizeof tag) && std::memcmp(tag, "RF64", 4) == 0) {
    Rf64Header header{};
    if (ReadFully(fd, header.data(), header.size())) {
      PutRf64Sizes(header, dataBytes);
      written = WriteFully(fd, header.data(), header.size());
    }
  } else {
    WavHeader header{};
    if (ReadFully(fd, header.data(), header.size())) {
      PutSizes(header, static_cast<std::uint32_t>(dataBytes));
      written = WriteFully(fd, header.data(), header.size());
    }
  }
  const FinalizeResult result = written ? FinalizeResult::Patched : FinalizeResult::WriteFailed;
  const int writeError = errno;
  if (close(fd) != 0 && result == FinalizeResult::Patched) return FinalizeResult::WriteFailed;
  errno = writeError;  // the write's reason, not what the close may have left
  return result;
}
