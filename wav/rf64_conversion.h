#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/stream_format.h"

// Positioned reads and writes on one open file, and cutting it to a length: the operations that
// turning a file into RF64 in place makes. Each returns what its system call returns and leaves
// errno set when it fails. SystemFile is the real file; the tests put failures in between.
class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual ssize_t ReadAt(void* data, std::size_t size, std::uint64_t offset) = 0;
  virtual ssize_t WriteAt(const void* data, std::size_t size, std::uint64_t offset) = 0;
  virtual int Truncate(std::uint64_t length) = 0;
};

// A descriptor open for reading and writing; the caller keeps and closes it.
class SystemFile final : public FileIo {
 public:
  explicit SystemFile(int fd) : fd_(fd) {}
  ssize_t ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
    return pread(fd_, data, size, static_cast<off_t>(offset));
  }
  ssize_t WriteAt(const void* data, std::size_t size, std::uint64_t offset) override {
    return pwrite(fd_, data, size, static_cast<off_t>(offset));
  }
  int Truncate(std::uint64_t length) override { return ftruncate(fd_, static_cast<off_t>(length)); }

 private:
  int fd_;
};

// 8 MiB per read and write: large enough that the system calls cost nothing against the copying,
// small enough to allocate for the moment the move lasts.
inline constexpr std::size_t kMoveBlockBytes = std::size_t{8} << 20;

// Turns a file that holds a 44-byte WAV header and `dataBytes` sample bytes, and nothing after
// them, into RF64 (wav/wav_header.h) in place: the sample bytes move kDs64ChunkBytes towards the
// end, in blocks of `blockBytes` from the last to the first, and the RF64 header for `format` and
// `dataBytes` is written in front of them. The file grows by kDs64ChunkBytes; no second copy of
// it is made.
//
// The room for the longer file is secured first, by writing the extra bytes past its end: when that
// fails (a full disk, the file-size limit) the file is cut back before any of its bytes has been
// overwritten. A read or write that fails later, part-way through the move, is undone: what has
// moved is moved back and the file cut back. Either way the result is false, `*error` holds the
// errno of the failure, and the file is exactly as it was (unless the undoing fails as well).
//
// SIGINT, SIGTERM and SIGHUP are blocked in the calling thread for the whole call and its previous
// signal mask is restored at the end, so such a signal takes effect only once the file is whole
// again: a file left half-moved would be lost.
bool ConvertToRf64(FileIo& file, const StreamFormat& format, std::uint64_t dataBytes, int* error,
                   std::size_t blockBytes = kMoveBlockBytes);
