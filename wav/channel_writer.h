#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// A buffered binary output file of our own, written once from start to end. Append copies bytes
// into the writer's buffer; the operating system is called only when the buffer is full and at
// Close, never per sample. Writes that fail (disk full, file-size limit, I/O error) are
// remembered: the writer then drops every later byte and reports the failure at Close, and
// BytesOnDisk tells how many bytes reached the file.
class ChannelWriter {
 public:
  static constexpr std::size_t kBufferBytes = 256 * 1024;

  ChannelWriter() = default;
  ~ChannelWriter();
  ChannelWriter(ChannelWriter&& other) noexcept;
  ChannelWriter& operator=(ChannelWriter&& other) noexcept;
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // Creates the file, or empties an existing one (write only, truncated; mode 0666 less umask).
  // False when it cannot be opened; the writer then stays closed.
  bool Open(const std::string& utf8Path);
  bool IsOpen() const { return fd_ >= 0; }

  // Appends `count` bytes. On a closed or failed writer this does nothing.
  void Append(const void* data, std::size_t count) {
    if (count <= capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, data, count);
      used_ += count;
    } else {
      AppendSlow(data, count);
    }
  }

  // Appends one 16-bit sample, least significant byte first.
  void AppendSample16(std::uint16_t value) {
    if (capacity_ - used_ >= 2) {
      buffer_[used_] = static_cast<std::uint8_t>(value);
      buffer_[used_ + 1] = static_cast<std::uint8_t>(value >> 8);
      used_ += 2;
    } else {
      const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
      AppendSlow(bytes, 2);
    }
  }

  // Free room in the buffer for up to `count` bytes that the caller fills directly, then commits.
  // Returns nullptr when the buffer cannot take them now (call Append instead).
  std::uint8_t* Reserve(std::size_t count) {
    if (count <= capacity_ - used_) return buffer_.get() + used_;
    return ReserveSlow(count);
  }
  void Commit(std::size_t count) { used_ += count; }

  // Writes what is buffered and closes the file. True when every appended byte reached the file
  // and the close succeeded. Closing a closed writer does nothing and returns true.
  bool Close();

  bool Failed() const { return failed_; }
  // Bytes that reached the file so far (everything written before the first failure).
  std::uint64_t BytesOnDisk() const { return bytesOnDisk_; }

 private:
  void AppendSlow(const void* data, std::size_t count);
  std::uint8_t* ReserveSlow(std::size_t count);
  bool Flush();

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;  // 0 while closed or failed, so that Append takes the slow path
  std::size_t used_ = 0;
  std::uint64_t bytesOnDisk_ = 0;
  bool failed_ = false;
};
