#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// A buffered binary output file of our own, written once from start to end. Append copies bytes
// into the writer's buffer; the operating system is called only when the buffer is full and at
// Close, never per sample, and nothing is allocated after Open.
//
// Writes that fail (disk full, file-size limit, I/O error) are remembered: from then on the writer
// keeps accepting bytes into its buffer but discards them instead of calling the system again, so
// the caller's fast path never changes; Close reports the failure, and BytesOnDisk tells how many
// bytes reached the file before it (a short write counts the prefix that was stored). Error keeps
// the system's error number of the first failure, for the message that explains it.
class ChannelWriter {
 public:
  // 256 KiB: large enough that a write() call costs little against the copying that fills it.
  static constexpr std::size_t kBufferBytes = 256 * 1024;

  ChannelWriter() = default;
  ~ChannelWriter();
  ChannelWriter(ChannelWriter&& other) noexcept;
  ChannelWriter& operator=(ChannelWriter&& other) noexcept;
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // Creates the file, or empties an existing one (write only, truncated; mode 0666 less umask).
  // False when it cannot be opened; the writer then stays closed, and Error tells why. Every write
  // goes to the file's end as it is at that moment (O_APPEND), so the file may grow under the
  // writer between a Flush and the next write, as it does when it turns RF64.
  bool Open(const std::string& path);

  // Appends `count` bytes. On a closed writer this does nothing.
  void Append(const void* data, std::size_t count) {
    if (count <= capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, data, count);
      used_ += count;
    } else {
      AppendSlow(data, count);
    }
  }

  // Direct filling of the buffer, for callers that produce bytes in place: Room() bytes may be
  // written at Tail(), then Commit(n) with n <= Room() makes n of them part of the file. A buffer
  // that Commit fills is handed to the system at once, so Room() is never 0 on an open writer
  // after a Commit (it is 0 on a closed one).
  std::size_t Room() const { return capacity_ - used_; }
  std::uint8_t* Tail() { return buffer_.get() + used_; }
  void Commit(std::size_t count) {
    used_ += count;
    if (used_ == capacity_) Drain();
  }

  // Hands what is buffered to the system now; the buffer is empty afterwards. False when a write
  // has failed, now or before.
  bool Flush();

  // Counts the writer as failed from now on, as if a write had failed with `error` (an errno), for
  // a failure of work done on its file outside the writer: later bytes are dropped, Close reports
  // the failure, and what reached the file stays.
  void Fail(int error) {
    if (!failed_) error_ = error;
    failed_ = true;
  }

  // Writes what is buffered and closes the file. True when every appended byte reached the file
  // and the close succeeded. Closing a closed writer does nothing and returns true.
  bool Close();

  // Bytes that reached the file so far (everything written before the first failure).
  std::uint64_t BytesOnDisk() const { return bytesOnDisk_; }

  // True once a write or the close has failed: nothing more reaches the file.
  bool WriteFailed() const { return failed_; }

  // The errno of the first failure of Open, a write or the close; 0 while there is none.
  int Error() const { return error_; }

 private:
  void AppendSlow(const void* data, std::size_t count);
  // Hands the buffered bytes to the system (or drops them once a write has failed) and empties
  // the buffer.
  void Drain();

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;  // 0 while closed, so that Append takes the slow path and drops
  std::size_t used_ = 0;
  std::uint64_t bytesOnDisk_ = 0;
  bool failed_ = false;
  int error_ = 0;
};
