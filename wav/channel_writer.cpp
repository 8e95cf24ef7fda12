#include "wav/channel_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

ChannelWriter::~ChannelWriter() { Close(); }

ChannelWriter::ChannelWriter(ChannelWriter&& other) noexcept { *this = std::move(other); }

ChannelWriter& ChannelWriter::operator=(ChannelWriter&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    bytesOnDisk_ = std::exchange(other.bytesOnDisk_, 0);
    failed_ = std::exchange(other.failed_, false);
    error_ = std::exchange(other.error_, 0);
  }
  return *this;
}

bool ChannelWriter::Open(const std::string& path) {
  Close();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  fd_ = fd;
  // Not value-initialised: every byte is written before it is handed to the system.
  if (!buffer_) buffer_.reset(new std::uint8_t[kBufferBytes]);
  capacity_ = kBufferBytes;
  used_ = 0;
  bytesOnDisk_ = 0;
  failed_ = false;
  error_ = 0;
  return true;
}

void ChannelWriter::Drain() {
  std::size_t done = 0;
  while (!failed_ && done < used_) {
    const ssize_t n = write(fd_, buffer_.get() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Whatever a short write stored before this failure is counted in bytesOnDisk_. Nothing
      // is written after a failure, so the file always holds a gap-free prefix of its bytes.
      failed_ = true;
      // A regular file never takes 0 bytes of a non-empty write without an error; should a
      // device do so, it is counted as an I/O error.
      error_ = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
    bytesOnDisk_ += static_cast<std::uint64_t>(n);
  }
  used_ = 0;
}

void ChannelWriter::AppendSlow(const void* data, std::size_t count) {
  if (fd_ < 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (count > 0) {
    const std::size_t room = capacity_ - used_;
    const std::size_t take = count < room ? count : room;
    std::memcpy(buffer_.get() + used_, bytes, take);
    used_ += take;
    bytes += take;
    count -= take;
    if (used_ == capacity_) Drain();
  }
}

bool ChannelWriter::Flush() {
  if (used_ > 0) Drain();
  return !failed_;
}

bool ChannelWriter::Close() {
  if (fd_ < 0) return true;
  if (used_ > 0) Drain();
  bool ok = !failed_;
  if (close(fd_) != 0 && ok) {
    ok = false;
    error_ = errno;
  }
  fd_ = -1;
  capacity_ = 0;
  used_ = 0;
  if (!ok) failed_ = true;
  return ok;
}
