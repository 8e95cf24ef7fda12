#include "wav/wav_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "wav/channel_writer.h"

namespace {

void PutTag(WavHeader& h, std::size_t at, const char (&tag)[5]) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(tag[i]);
}

void PutU16(WavHeader& h, std::size_t at, std::uint16_t v) {
  h[at] = static_cast<std::uint8_t>(v);
  h[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(WavHeader& h, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutSizes(WavHeader& h, std::uint32_t dataBytes) {
  PutU32(h, 4, dataBytes + kWavHeaderOverhead);  // wraps modulo 2^32 past 4 GiB
  PutU32(h, 40, dataBytes);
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
  PutTag(h, 0, "RIFF");
  PutTag(h, 8, "WAVE");
  PutTag(h, 12, "fmt ");
  PutU32(h, 16, 16);  // size of the PCM format block that follows
  PutU16(h, 20, 1);   // PCM
  PutU16(h, 22, 1);   // mono
  PutU32(h, 24, format.sampleRate);
  PutU32(h, 28, static_cast<std::uint32_t>(format.sampleRate * std::uint32_t{b16}) >> 3);
  PutU16(h, 32, static_cast<std::uint16_t>(b16 >> 3));
  PutU16(h, 34, b16);
  PutTag(h, 36, "data");
  PutSizes(h, dataBytes);
  return h;
}

void WriteWavHeader(ChannelWriter& stream, const StreamFormat& format) {
  const WavHeader header = BuildWavHeader(format, 0);
  stream.Append(header.data(), header.size());
}

FinalizeResult FinalizeWavHeader(const std::string& path, std::uint32_t dataBytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    WriteErrorLine("Failed to open WAV file to update header: " + path);
    WriteCauseLine(path, std::strerror(error));
    return FinalizeResult::OpenFailed;
  }
  WavHeader header{};
  FinalizeResult result = FinalizeResult::Patched;
  // A file too short to hold a header is left exactly as it was.
  if (ReadFully(fd, header.data(), header.size())) {
    PutSizes(header, dataBytes);
    if (!WriteFully(fd, header.data(), header.size())) result = FinalizeResult::WriteFailed;
  }
  const int writeError = errno;
  if (close(fd) != 0 && result == FinalizeResult::Patched) return FinalizeResult::WriteFailed;
  errno = writeError;  // the write's reason, not what the close may have left
  return result;
}
