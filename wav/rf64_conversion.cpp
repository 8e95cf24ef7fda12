#include "wav/rf64_conversion.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/interrupt.h"
#include "wav/wav_header.h"

namespace {

// Reads exactly `size` bytes, retrying short reads and EINTR. A file that ends before them is
// shorter than the caller said: EIO.
bool ReadAll(FileIo& file, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = file.ReadAt(data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes exactly `size` bytes, retrying short writes and EINTR. A write that stores nothing
// without an error would loop for ever: ENOSPC.
bool WriteAll(FileIo& file, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = file.WriteAt(data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// One conversion: the file, the bounds of its sample bytes and the block buffer.
class InPlaceMove {
 public:
  InPlaceMove(FileIo& file, std::uint64_t dataBytes, std::size_t blockBytes)
      : file_(file),
        end_(kWavHeaderBytes + dataBytes),
        blockBytes_(static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(blockBytes, dataBytes)))),
        block_(new std::uint8_t[blockBytes_]) {}

  bool Run(const StreamFormat& format, std::uint64_t dataBytes, int* error) {
    WavHeader original{};
    if (!ReadAll(file_, original.data(), original.size(), 0)) return Fail(error);

    // The room first. Until it is there nothing has been overwritten, and cutting the file back
    // to its length undoes whatever part of the extra bytes did get written.
    static constexpr std::uint8_t kRoom[kDs64ChunkBytes] = {};
    if (!WriteAll(file_, kRoom, sizeof kRoom, end_)) {
      Fail(error);
      file_.Truncate(end_);
      return false;
    }

    // From the last block to the first, so that no block is overwritten before it has been read:
    // block [from, moved) goes to [from + 36, moved + 36), above everything not yet read.
    // Invariant: the sample bytes [moved_, end_) are at their new place.
    moved_ = end_;
    while (moved_ > kWavHeaderBytes) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes_, moved_ - kWavHeaderBytes));
      const std::uint64_t from = moved_ - count;
      if (!ReadAll(file_, block_.get(), count, from)) return Undo(error, nullptr, 0, 0);
      if (!WriteAll(file_, block_.get(), count, from + kDs64ChunkBytes)) return Undo(error, nullptr, from, count);
      moved_ = from;
    }

    const Rf64Header header = BuildRf64Header(format, dataBytes);
    if (!WriteAll(file_, header.data(), header.size(), 0)) return Undo(error, &original, 0, 0);
    return true;
  }

 private:
  bool Fail(int* error) {
    *error = errno;
    return false;
  }

  // Puts the file back as it was after a failure at `moved_`. A block write that failed part-way
  // may have overwritten part of the block's own bytes, which the buffer still holds
  // ([blockFrom, blockFrom + blockCount)); the header write that failed part-way, part of the
  // original header (`header`). The bytes [moved_, end_) are then copied back 36 bytes towards
  // the start, first block first (each read ahead of the write that could overwrite it), and
  // the file is cut to its old length. What lies in [moved_, moved_ + 36) meanwhile is a stale
  // copy: its bytes are also at their new place, which the copying reads.
  bool Undo(int* error, const WavHeader* header, std::uint64_t blockFrom, std::size_t blockCount) {
    Fail(error);
    if (header != nullptr && !WriteAll(file_, header->data(), header->size(), 0)) return false;
    if (blockCount > 0 && !WriteAll(file_, block_.get(), blockCount, blockFrom)) return false;
    for (std::uint64_t at = moved_; at < end_;) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes_, end_ - at));
      if (!ReadAll(file_, block_.get(), count, at + kDs64ChunkBytes) || !WriteAll(file_, block_.get(), count, at)) {
        return false;
      }
      at += count;
    }
    file_.Truncate(end_);
    return false;
  }

  FileIo& file_;
  const std::uint64_t end_;  // the file's length before the move
  const std::size_t blockBytes_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::uint64_t moved_ = 0;
};

}  // namespace

bool ConvertToRf64(FileIo& file, const StreamFormat& format, std::uint64_t dataBytes, int* error,
                   std::size_t blockBytes) {
  const StopSignalsBlocked blocked;
  InPlaceMove move(file, dataBytes, blockBytes);
  return move.Run(format, dataBytes, error);
}
