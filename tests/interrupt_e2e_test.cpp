// The built tool stopped from outside part-way through a long input: Ctrl-C (SIGINT), kill
// (SIGTERM), a closed terminal (SIGHUP). It must leave valid files that hold exactly the start of
// every channel, say that it was interrupted, and end by the signal it got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"
#include "support/wav_check.h"

namespace {

const std::string kInterrupted = "Error: Interrupted; the output files hold the audio decoded until then.\n";
const std::string kProgress = "[Progress] Processing: ";

// The percentage of the last whole progress line in `out`, or -1 when there is none.
double LastProgress(const std::string& out) {
  const std::size_t end = out.rfind('\r');
  if (end == std::string::npos) return -1;
  const std::size_t start = out.rfind(kProgress, end);
  if (start == std::string::npos) return -1;
  return std::atof(out.substr(start + kProgress.size(), end - start - kProgress.size()).c_str());
}

// 30 s of 5.1 as FLAC in blocks of 1,152 frames: some 1,250 decoded buffers.
std::string LongFlac51() {
  std::vector<std::string> args = ToneSource(6, 48000, 30, "5.1");
  args.insert(args.end(), {"-c:a", "flac", "-frame_size", "1152"});
  return MakeFixture("long-5.1.flac", args);
}

// Signals sent once the progress line shows more than 0 %. Standard output goes into a pipe of one
// page, so by then the tool is at most two 4 KiB blocks of progress lines (some 250 buffers)
// further: far from the end of either input.
RunOptions SignalOnceUnderWay(std::vector<int> signals) {
  RunOptions options;
  options.signals = std::move(signals);
  options.signalWhen = [](pid_t, const std::string& out) { return LastProgress(out) > 0; };
  options.stdoutPipeBytes = 4096;
  options.timeoutSeconds = 60;
  return options;
}

// Every file in `outDir` holds the same number of samples, more than none and fewer than the
// whole input, and they are exactly the start of its channel (or of the down-mix).
void ExpectStartOfTheSplit(const std::string& input, const std::string& outDir, int channels, bool combined) {
  const std::string pcm = ReferenceDecodeS16(input);
  ASSERT_FALSE(pcm.empty());
  std::vector<std::pair<std::string, std::string>> expected;
  for (int c = 0; c < channels; ++c) {
    expected.emplace_back("Channel_" + std::to_string(c + 1) + ".wav", ChannelOf(pcm, channels, c));
  }
  if (combined) expected.emplace_back("CombinedMono.wav", TruncatedAverage(pcm, channels));
  ASSERT_EQ(ListDirectory(outDir).size(), expected.size());
  std::size_t kept = 0;
  for (const auto& [name, samples] : expected) {
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(outDir + "/" + name, &wav, &why)) << name << ": " << why;
    if (kept == 0) kept = wav.data.size();
    EXPECT_EQ(wav.data.size(), kept) << name;
    EXPECT_GT(wav.data.size(), 0u) << name;
    EXPECT_LT(wav.data.size(), samples.size()) << name;
    EXPECT_EQ(FirstDifference(samples.substr(0, wav.data.size()), wav.data), "") << name;
    EXPECT_NE(IndependentWavInfo(outDir + "/" + name), "") << name;
  }
}

struct StopCase {
  const char* name;
  std::string (*input)();
  int channels;
  bool combined;
  int signal;
};

class InterruptRunTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(InterruptRunTest, LeavesValidFilesAndEndsByTheSignal) {
  const StopCase& c = GetParam();
  const std::string input = c.input();
  TempDir out;
  std::vector<std::string> argv = {QUILLORY_EXECUTABLE, input, out.path()};
  if (c.combined) argv.push_back("true");
  const ProcessResult r = RunProcess(argv, SignalOnceUnderWay({c.signal}));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 128 + c.signal) << r.err;
  EXPECT_EQ(r.err, kInterrupted);
  EXPECT_GT(LastProgress(r.out), 0);
  EXPECT_LT(LastProgress(r.out), 100);
  EXPECT_EQ(r.out.find("Audio extraction complete."), std::string::npos);
  // Apart from ending by the signal, the run keeps every promise of a failed run. Its standard
  // output is left out: a write that waits on the full pipe when the signal comes is cut short,
  // and the C library drops that block of progress text.
  ProcessResult asFailure = r;
  asFailure.exitStatus = 255;
  asFailure.out.clear();
  EXPECT_EQ(PromiseViolations(asFailure, input, out.path()), "");
  ExpectStartOfTheSplit(input, out.path(), c.channels, c.combined);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptRunTest,
                         ::testing::Values(StopCase{"CtrlCOnFlac51WithDownMix", LongFlac51, 6, true, SIGINT},
                                           StopCase{"TermOnMp3", LongStereoMp3, 2, false, SIGTERM},
                                           StopCase{"HangUpOnMp3WithDownMix", LongStereoMp3, 2, true, SIGHUP}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A second request ends the tool at once: it does not wait for the next buffer nor finalise the
// files. Both arrive while the tool is stopped, so the second one is there before it could act
// on the first.
TEST(InterruptRun, SecondSignalEndsAtOnce) {
  TempDir out;
  const ProcessResult r =
      RunProcess({QUILLORY_EXECUTABLE, LongStereoMp3(), out.path()}, SignalOnceUnderWay({SIGINT, SIGTERM}));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(LastProgress(r.out), 100);
}

// An input that stops sending (a pipe whose writer stays silent): the tool waits in a read when
// the request comes and gives that read up at once.
TEST(InterruptRun, StalledInputIsGivenUp) {
  const std::string input = LongFlac51();
  TempDir scratch;
  const std::string fifo = scratch / "input.flac";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that opening does not wait for the tool; the pipe holds the first 512 KiB
  // of the file (some 10 s of audio) at once, and the write end stays open without sending more.
  const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string head = ReadFileBytes(input).substr(0, 512 * 1024);
  ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, static_cast<int>(head.size())), static_cast<int>(head.size()));
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));

  TempDir out;
  RunOptions options;
  options.signals = {SIGINT};
  // Everything sent has been taken from the pipe, and the tool has done all it can with it: it
  // waits for more, and its main thread has split what was decoded (a reading thread of the
  // decoding layer may wait on the pipe while the main thread still splits and writes).
  options.signalWhen = [fd](pid_t pid, const std::string&) {
    int unread = -1;
    return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 && IsIdleForInput(pid);
  };
  options.timeoutSeconds = 30;
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, fifo, out.path(), "true"}, options);
  close(fd);
  ASSERT_FALSE(r.timedOut) << "the stalled read was not given up";
  EXPECT_EQ(r.exitStatus, 128 + SIGINT) << r.err;
  ASSERT_GE(r.err.size(), kInterrupted.size());
  EXPECT_EQ(r.err.substr(r.err.size() - kInterrupted.size()), kInterrupted);
  ProcessResult asFailure = r;
  asFailure.exitStatus = 255;
  asFailure.out.clear();
  EXPECT_EQ(PromiseViolations(asFailure, fifo, out.path()), "");
  ExpectStartOfTheSplit(input, out.path(), 6, true);
}

}  // namespace
