// Turning a 44-byte WAV file into RF64 in place: the bytes that result, one failure at a time at
// every read and write of the move (each must leave the file exactly as it was), and the signal
// mask around it.
#include "wav/rf64_conversion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/process.h"
#include "wav/wav_header.h"

namespace {

const StreamFormat kMono16{1, 48000, 16};

// The 44-byte file that the conversion starts from: `dataBytes` of bytes that differ from one to
// the next, so a byte moved by the wrong distance or left behind shows.
std::string WavFileBytes(std::uint64_t dataBytes) {
  const WavHeader h = BuildWavHeader(kMono16, 0);
  std::string file(h.begin(), h.end());
  for (std::uint64_t k = 0; k < dataBytes; ++k) file += static_cast<char>(k * 13 + k / 256 + 1);
  return file;
}

std::string Rf64FileBytes(std::uint64_t dataBytes) {
  const Rf64Header h = BuildRf64Header(kMono16, dataBytes);
  return std::string(h.begin(), h.end()) + WavFileBytes(dataBytes).substr(kWavHeaderBytes);
}

bool TerminationSignalsBlocked() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGHUP) == 1;
}

// The real file, with one failure put in: call number `failAt` (reads and writes counted
// together from 0) fails with EIO, a read at once, a write after it has stored the first half of
// its bytes and reported that short count, so that the retry fails. Every call also notes
// whether the three termination signals were blocked.
class FaultyFile final : public FileIo {
 public:
  FaultyFile(int fd, int failAt) : file_(fd), failAt_(failAt) {}

  ssize_t ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
    if (Failing(false, size)) return -1;
    return file_.ReadAt(data, size, offset);
  }
  ssize_t WriteAt(const void* data, std::size_t size, std::uint64_t offset) override {
    if (Failing(true, size)) {
      if (!failNext_) return -1;
      return file_.WriteAt(data, (size + 1) / 2, offset);
    }
    return file_.WriteAt(data, size, offset);
  }
  int Truncate(std::uint64_t length) override {
    signalsBlockedThroughout_ = signalsBlockedThroughout_ && TerminationSignalsBlocked();
    return file_.Truncate(length);
  }

  int calls() const { return calls_; }
  bool signalsBlockedThroughout() const { return signalsBlockedThroughout_; }

 private:
  // True when this call must not simply pass through; then errno is EIO, and failNext_ tells a
  // write to store half of its bytes first.
  bool Failing(bool write, std::size_t size) {
    signalsBlockedThroughout_ = signalsBlockedThroughout_ && TerminationSignalsBlocked();
    const int call = calls_++;
    errno = EIO;
    if (failNext_) {
      failNext_ = false;
      return true;
    }
    if (call != failAt_) return false;
    failNext_ = write && size > 1;
    return true;
  }

  SystemFile file_;
  int failAt_;
  int calls_ = 0;
  bool failNext_ = false;
  bool signalsBlockedThroughout_ = true;
};

struct MoveCase {
  const char* name;
  std::uint64_t dataBytes;
  std::size_t blockBytes;
};

class ConvertToRf64Test : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ConvertToRf64Test, MovesTheDataBehindAnRf64Header) {
  TempDir dir;
  WriteFileBytes(dir / "a.wav", WavFileBytes(GetParam().dataBytes));
  const int fd = open((dir / "a.wav").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  SystemFile file(fd);
  int error = 0;
  EXPECT_TRUE(ConvertToRf64(file, kMono16, GetParam().dataBytes, &error, GetParam().blockBytes));
  EXPECT_EQ(error, 0);
  close(fd);
  EXPECT_TRUE(ReadFileBytes(dir / "a.wav") == Rf64FileBytes(GetParam().dataBytes));
}

// Every read and write of the move fails in turn, until there is none left to fail: each failure
// is reported with its errno, and the file is byte for byte what it was.
TEST_P(ConvertToRf64Test, EachFailureLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string original = WavFileBytes(GetParam().dataBytes);
  for (int failAt = 0;; ++failAt) {
    ASSERT_LT(failAt, 1000) << "the move never succeeded";
    WriteFileBytes(dir / "a.wav", original);
    const int fd = open((dir / "a.wav").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    FaultyFile file(fd, failAt);
    int error = 0;
    const bool converted = ConvertToRf64(file, kMono16, GetParam().dataBytes, &error, GetParam().blockBytes);
    close(fd);
    EXPECT_TRUE(file.signalsBlockedThroughout()) << "call " << failAt;
    if (converted) {
      EXPECT_GT(failAt, 0);
      EXPECT_TRUE(ReadFileBytes(dir / "a.wav") == Rf64FileBytes(GetParam().dataBytes));
      break;
    }
    EXPECT_EQ(error, EIO) << "call " << failAt;
    ASSERT_TRUE(ReadFileBytes(dir / "a.wav") == original) << "failure at call " << failAt << " of " << file.calls();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ConvertToRf64Test,
    ::testing::Values(
        MoveCase{"NoData", 0, kMoveBlockBytes},
        MoveCase{"OneBlock", 100, kMoveBlockBytes},
        // Blocks smaller than, equal to and larger than the 36 bytes of the move, a last block
        // shorter than the others, and blocks that divide the data exactly.
        MoveCase{"BlocksOfOneByte", 50, 1},
        MoveCase{"BlocksOfSevenBytes", 100, 7},
        MoveCase{"BlocksAsLongAsTheMove", 108, 36},
        MoveCase{"BlocksOfFiftyBytes", 150, 50},
        MoveCase{"ManyLargeBlocks", 300000, 16384}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// The three signals are blocked during the move and the thread's own mask comes back afterwards,
// including what it already blocked (here SIGTERM and SIGUSR1).
TEST(ConvertToRf64SignalsTest, RestoresThePreviousMask) {
  sigset_t before, previous, after;
  sigemptyset(&before);
  sigaddset(&before, SIGTERM);
  sigaddset(&before, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &before, &previous);

  TempDir dir;
  WriteFileBytes(dir / "a.wav", WavFileBytes(10));
  const int fd = open((dir / "a.wav").c_str(), O_RDWR);
  FaultyFile file(fd, -1);
  int error = 0;
  EXPECT_TRUE(ConvertToRf64(file, kMono16, 10, &error));
  close(fd);
  EXPECT_TRUE(file.signalsBlockedThroughout());

  pthread_sigmask(SIG_SETMASK, &previous, &after);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << "signal " << signal;
  }
}

}  // namespace
