#include "wav/output_file_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "processing/splitter_mixer.h"
#include "support/process.h"
#include "support/wav_check.h"
#include "wav/wav_header.h"

namespace {

const StreamFormat kStereo16{2, 44100, 16};

std::string Header(const StreamFormat& format, std::uint64_t dataBytes) {
  const WavHeader h = BuildWavHeader(format, static_cast<std::uint32_t>(dataBytes));
  return std::string(h.begin(), h.end());
}

std::string Rf64HeaderBytes(const StreamFormat& format, std::uint64_t dataBytes) {
  const Rf64Header h = BuildRf64Header(format, dataBytes);
  return std::string(h.begin(), h.end());
}

std::string ChannelName(std::uint32_t n) { return "Channel_" + std::to_string(n) + ".wav"; }

// `frames` frames of 16-bit samples, channel j of frame i holding 100 * i + j + 1.
std::string Frames16(std::uint32_t channels, std::uint32_t frames) {
  std::string out;
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint32_t j = 0; j < channels; ++j) {
      const std::uint32_t v = 100 * i + j + 1;
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>(v >> 8);
    }
  }
  return out;
}

void Split(const std::string& bytes, const StreamFormat& format, OutputFileSet& files) {
  SplitAndMix({reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size())}, format,
              files);
}

TEST(OutputFilePathsTest, JoinsWithASlashAndNothingElse) {
  const OutputPaths twelve = OutputFilePaths("out", true, {12, 44100, 16});
  EXPECT_EQ(twelve.combined, "out/CombinedMono.wav");
  ASSERT_EQ(twelve.channels.size(), 12u);
  EXPECT_EQ(twelve.channels[0], "out/Channel_1.wav");
  EXPECT_EQ(twelve.channels[11], "out/Channel_12.wav");
  EXPECT_EQ(OutputFilePaths("out/", false, kStereo16).channels[0], "out//Channel_1.wav");
  EXPECT_EQ(OutputFilePaths("", true, kStereo16).combined, "/CombinedMono.wav");
  EXPECT_EQ(OutputFilePaths("d\xC3\xA9j\xC3\xA0 vu\xFF", false, kStereo16).channels[1],
            "d\xC3\xA9j\xC3\xA0 vu\xFF/Channel_2.wav");
}

struct SetCase {
  std::uint32_t channels;
  bool writeCombinedMono;
};

class OutputFileSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(OutputFileSetTest, CreatesFinalisesAndNamesEveryFile) {
  const auto [channels, combined] = GetParam();
  const StreamFormat format{channels, 48000, 16};
  TempDir dir;
  OutputFileSet files;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(files.OpenFiles(dir.path(), combined, format));
  Split(Frames16(channels, 3), format, files);
  EXPECT_TRUE(files.CloseAndFinalize());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<std::string> expected;
  for (std::uint32_t n = 1; n <= channels; ++n) expected.push_back(ChannelName(n));
  const bool combinedWritten = combined && channels > 1;
  if (combinedWritten) expected.push_back("CombinedMono.wav");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDirectory(dir.path()), expected);
  for (const std::string& name : expected) {
    const std::string file = ReadFileBytes(dir / name);
    ASSERT_EQ(file.size(), kWavHeaderBytes + 6) << name;
    EXPECT_EQ(file.substr(0, kWavHeaderBytes), Header(format, 6)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, OutputFileSetTest,
                         ::testing::Values(SetCase{1, false}, SetCase{1, true}, SetCase{2, false}, SetCase{2, true},
                                           SetCase{12, false}, SetCase{12, true}),
                         [](const ::testing::TestParamInfo<SetCase>& info) {
                           return "Channels" + std::to_string(info.param.channels) +
                                  (info.param.writeCombinedMono ? "WithDownMix" : "");
                         });

// The creation order, shown by making one file after another unopenable (a directory of that
// name, which no one can open for writing): the files before it exist with their open-time
// header only, the ones after it are never created, and the message names the one that failed.
TEST(OutputFileSetOpenTest, OpensCombinedFirstThenChannelsAscending) {
  for (std::uint32_t channels : {4u, 12u}) {
    const StreamFormat format{channels, 44100, 16};
    for (std::uint32_t blocked = 0; blocked <= channels; ++blocked) {  // 0: the combined file
      SCOPED_TRACE(std::to_string(channels) + " channels, blocked file " + std::to_string(blocked));
      TempDir dir;
      const std::string blockedName = blocked == 0 ? "CombinedMono.wav" : ChannelName(blocked);
      ASSERT_EQ(mkdir((dir / blockedName).c_str(), 0700), 0);
      OutputFileSet files;
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(files.OpenFiles(dir.path(), true, format));
      const std::string message =
          blocked == 0 ? "Failed to open combined mono WAV file: " + (dir / blockedName)
                       : "Failed to open WAV file for channel " + std::to_string(blocked) + ": " + (dir / blockedName);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                message + "\n  " + (dir / blockedName) + ": Is a directory\n");

      std::vector<std::string> expected{blockedName};
      if (blocked != 0) expected.push_back("CombinedMono.wav");
      for (std::uint32_t n = 1; n < blocked; ++n) expected.push_back(ChannelName(n));
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ListDirectory(dir.path()), expected);
      for (const std::string& name : expected) {
        if (name != blockedName) {
          EXPECT_EQ(ReadFileBytes(dir / name), Header(format, 0)) << name;
        }
      }
    }
  }
}

TEST(OutputFileSetOpenTest, MissingDirectoryFailsOnTheFirstFileAndCreatesNothing) {
  for (bool combined : {true, false}) {
    TempDir dir;
    const std::string missing = dir / "missing";
    OutputFileSet files;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(files.OpenFiles(missing, combined, kStereo16));
    const std::string path = missing + (combined ? "/CombinedMono.wav" : "/Channel_1.wav");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              (combined ? "Failed to open combined mono WAV file: " : "Failed to open WAV file for channel 1: ") + path +
                  "\n  " + path + ": No such file or directory\n");
    EXPECT_TRUE(ListDirectory(dir.path()).empty());
    EXPECT_TRUE(files.CloseAndFinalize());  // nothing left to close
    EXPECT_TRUE(ListDirectory(dir.path()).empty());
  }
}

TEST(OutputFileSetOpenTest, EmptiesFilesOfAnEarlierRunAndLeavesHigherChannelsAlone) {
  TempDir dir;
  const std::string old(5000, 'x');
  for (const char* name : {"Channel_1.wav", "Channel_2.wav", "Channel_3.wav", "CombinedMono.wav"}) {
    WriteFileBytes(dir / name, old);
  }
  OutputFileSet files;
  ASSERT_TRUE(files.OpenFiles(dir.path(), true, kStereo16));
  Split(Frames16(2, 1), kStereo16, files);
  ASSERT_TRUE(files.CloseAndFinalize());
  EXPECT_EQ(ReadFileBytes(dir / "Channel_1.wav"), Header(kStereo16, 2) + std::string("\x01\x00", 2));
  EXPECT_EQ(ReadFileBytes(dir / "Channel_2.wav"), Header(kStereo16, 2) + std::string("\x02\x00", 2));
  EXPECT_EQ(ReadFileBytes(dir / "CombinedMono.wav"), Header(kStereo16, 2) + std::string("\x01\x00", 2));
  EXPECT_EQ(ReadFileBytes(dir / "Channel_3.wav"), old);
}

// Finalisation runs channels ascending, then the combined file, and goes on after a failure; a
// header that could not be patched is reported as a failure of the set.
TEST(OutputFileSetCloseTest, FinalisesChannelsThenCombinedAndReportsEveryFailure) {
  TempDir dir;
  OutputFileSet files;
  ASSERT_TRUE(files.OpenFiles(dir.path(), true, kStereo16));
  Split(Frames16(2, 4), kStereo16, files);
  ASSERT_EQ(unlink((dir / "Channel_1.wav").c_str()), 0);
  ASSERT_EQ(unlink((dir / "CombinedMono.wav").c_str()), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(files.CloseAndFinalize());
  std::string messages;
  for (const char* name : {"Channel_1.wav", "CombinedMono.wav"}) {
    messages += "Failed to open WAV file to update header: " + (dir / name) + "\n  " + (dir / name) +
                ": No such file or directory\n";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), messages);
  EXPECT_EQ(ReadFileBytes(dir / "Channel_2.wav").substr(0, kWavHeaderBytes), Header(kStereo16, 8));
}

std::int16_t Sample16(const std::string& bytes, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

struct WriteFailureCase {
  const char* name;
  long long fileSizeLimit;
  std::uint32_t frames;  // stereo frames handed over, in buffers of 4096 bytes
  long long keptBytes;   // sample bytes each file keeps; -1: the file is removed
  bool failsBeforeClose; // whether WriteFailed tells of the failure before CloseAndFinalize
  std::uint64_t rf64Threshold = kMaxWavDataBytes;
  bool rf64 = false;  // the file that is left is RF64
};

class OutputFileSetWriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(OutputFileSetWriteFailureTest, HeaderDescribesTheWholeSamplesOnDisk) {
  const WriteFailureCase& c = GetParam();
  TempDir dir;
  const std::string input = Frames16(2, c.frames);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
  const auto [status, err] = RunWithFileSizeLimit(c.fileSizeLimit, [&] {
    OutputFileSet files(c.rf64Threshold);
    if (!files.OpenFiles(dir / "out", true, kStereo16)) return 2;
    for (std::size_t at = 0; at < input.size(); at += 4096) Split(input.substr(at, 4096), kStereo16, files);
    const int told = files.WriteFailed() ? 2 : 0;
    return told + (files.CloseAndFinalize() ? 0 : 1);
  });
  EXPECT_EQ(status, c.failsBeforeClose ? 3 : 1) << "1: reported by CloseAndFinalize, 2: by WriteFailed";
  // Once per file, in the closing order, each with the system's reason.
  std::string messages;
  for (const char* name : {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}) {
    const std::string path = dir / "out/" + name;
    messages += "Failed to write WAV file: " + path + "\n  " + path + ": File too large\n";
  }
  EXPECT_EQ(err, messages);

  std::string expected[3];
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    expected[0] += input.substr(i * 4, 2);
    expected[1] += input.substr(i * 4 + 2, 2);
    const int average = (Sample16(input, i * 4) + Sample16(input, i * 4 + 2)) / 2;
    expected[2] += std::string{static_cast<char>(average & 0xFF), static_cast<char>((average >> 8) & 0xFF)};
  }
  const char* names[3] = {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"};
  for (int f = 0; f < 3; ++f) {
    const std::string path = dir / "out/" + names[f];
    if (c.keptBytes < 0) {
      EXPECT_FALSE(PathExists(path)) << names[f];
      continue;
    }
    const std::string header = c.rf64 ? Rf64HeaderBytes(kStereo16, c.keptBytes) : Header(kStereo16, c.keptBytes);
    const std::string file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), header.size() + c.keptBytes) << names[f];
    EXPECT_EQ(file.substr(0, header.size()), header) << names[f];
    EXPECT_TRUE(file.substr(header.size()) == expected[f].substr(0, c.keptBytes)) << names[f];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OutputFileSetWriteFailureTest,
    ::testing::Values(
        // Everything waits in the writer's buffer until the close, whose write is cut short in
        // the middle of a sample (5 sample bytes fit): the file is cut back to 2 whole samples.
        WriteFailureCase{"FailsAtClose", 44 + 5, 4, 4, false},
        // The write of a full buffer fails long before the end; what follows is dropped.
        WriteFailureCase{"FailsWhileWriting", 44 + 100001, 200000, 100000, true},
        // Not even the header reached the disk: no WAV file is left behind.
        WriteFailureCase{"HeaderCutShort", 20, 4, -1, false},
        // The second buffer of 1024 frames crosses the threshold; the files hold 2048 sample
        // bytes then, and 35 of the 36 bytes that the move needs fit. The move gives up before
        // it has overwritten anything: the files are what they were, 44-byte WAV files, and get
        // nothing more.
        WriteFailureCase{"MoveFindsNoRoom", 44 + 2048 + 35, 4096, 2048, true, 4000},
        // The first buffer crosses, the files turn RF64 with no samples yet, and the writes
        // fail later, in the middle of a sample: the RF64 file is cut back to whole samples.
        WriteFailureCase{"FailsAfterTurningRf64", 80 + 100001, 200000, 100000, true, 1000, true}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) { return std::string(info.param.name); });

// `bytes` bytes of a pattern that differs from one byte to the next, from position `offset` of it.
std::string Pattern(std::size_t offset, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t k = 0; k < bytes; ++k) out[k] = static_cast<char>((offset + k) * 7 + (offset + k) / 251);
  return out;
}

struct Rf64Case {
  const char* name;
  StreamFormat format;  // two channels
  std::uint64_t rf64Threshold;
  std::vector<std::uint32_t> bufferFrames;  // frames per buffer, handed over in this order
  bool rf64;
};

class OutputFileSetRf64Test : public ::testing::TestWithParam<Rf64Case> {};

TEST_P(OutputFileSetRf64Test, TurnsRf64OnlyPastTheThresholdAndKeepsEverySample) {
  const Rf64Case& c = GetParam();
  const std::uint32_t bytesPerSample = c.format.BytesPerSample();
  TempDir dir;
  OutputFileSet files(c.rf64Threshold);
  ASSERT_TRUE(files.OpenFiles(dir.path(), true, c.format));
  std::string input;
  for (std::uint32_t frames : c.bufferFrames) {
    const std::string buffer = Pattern(input.size(), std::size_t{frames} * 2 * bytesPerSample);
    Split(buffer, c.format, files);
    input += buffer;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(files.CloseAndFinalize());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::uint64_t dataBytes = input.size() / 2;
  const std::string header = c.rf64 ? Rf64HeaderBytes(c.format, dataBytes) : Header(c.format, dataBytes);
  for (std::uint32_t channel = 0; channel < 2; ++channel) {
    std::string samples;
    for (std::size_t at = channel * bytesPerSample; at < input.size(); at += 2 * bytesPerSample) {
      samples += input.substr(at, bytesPerSample);
    }
    const std::string file = ReadFileBytes(dir / ChannelName(channel + 1));
    EXPECT_EQ(file.substr(0, header.size()), header) << "channel " << channel + 1;
    EXPECT_EQ(FirstDifference(samples, file.substr(header.size())), "") << "channel " << channel + 1;
  }
  const std::string combined = ReadFileBytes(dir / "CombinedMono.wav");
  EXPECT_EQ(combined.size(), header.size() + dataBytes);
  EXPECT_EQ(combined.substr(0, header.size()), header);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, OutputFileSetRf64Test,
    ::testing::Values(
        // Data up to the threshold, not past it: the 44-byte files of every run below it.
        Rf64Case{"ReachedExactly", {2, 44100, 16}, 8, {2, 2}, false},
        Rf64Case{"CrossedInsideABuffer", {2, 44100, 16}, 11, {4, 4, 4}, true},
        Rf64Case{"CrossedByTheFirstSampleOfABuffer", {2, 44100, 16}, 8, {4, 1}, true},
        // Nothing to move yet: the files turn RF64 with their header alone.
        Rf64Case{"CrossedByTheFirstBuffer", {2, 44100, 16}, 0, {3}, true},
        Rf64Case{"Samples24Bits", {2, 48000, 24}, 10, {2, 2}, true},
        // The writers' buffers have been handed to the system before the crossing and fill up
        // again after it: bytes written before the move and after it, in many pieces.
        Rf64Case{"CrossedAfterWritesOnBothSides", {2, 48000, 16}, 600000, {150000, 150000, 150000}, true}),
    [](const ::testing::TestParamInfo<Rf64Case>& info) { return std::string(info.param.name); });

// Whether SIGINT is blocked in process `pid` and whether it is pending there, from its status
// file ("SigBlk:" and "ShdPnd:", masks in hex with bit n - 1 for signal n). False, false once the
// process has gone.
struct SigintState {
  bool blocked = false;
  bool pending = false;
};
SigintState SigintStateOf(pid_t pid) {
  SigintState state;
  const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
  auto bit = [&](const std::string& field) {
    const std::size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
    return (mask >> (SIGINT - 1) & 1) != 0;
  };
  state.blocked = bit("SigBlk");
  state.pending = bit("ShdPnd") || bit("SigPnd");
  return state;
}

// An interrupt that comes while the files turn RF64 takes effect only once the move is done. A
// child process crosses the threshold with 64 MiB of samples; SIGINT is sent while the child has
// it blocked and is seen pending there.
//  - With the signal's default action the child dies right after the move. Its file is whole all
//    the same: an RF64 header that describes the moved samples, and those samples.
//  - With the tool's own handlers the request is noted after the move, and the child finishes
//    the files as a run does when it stops: RF64 with every sample handed over.
class OutputFileSetInterruptTest : public ::testing::TestWithParam<bool> {};

TEST_P(OutputFileSetInterruptTest, InterruptDuringTheMoveWaitsForItsEnd) {
  const bool toolHandlers = GetParam();
  const StreamFormat mono{1, 48000, 16};
  constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  constexpr std::uint64_t kThreshold = 64 * kBufferBytes;  // a move that lasts tens of milliseconds
  constexpr int kNoticedStatus = 42;
  // The parent may be too late, the move over before it looks: then it tries again.
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << "SIGINT never arrived during the move";
    TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGINT, SIG_DFL);  // whatever the test runner set
      if (toolHandlers) InstallInterruptHandlers();
      close(ready[0]);
      OutputFileSet files(kThreshold);
      if (!files.OpenFiles(dir.path(), false, mono)) _exit(2);
      for (std::uint64_t done = 0; done < kThreshold; done += kBufferBytes) Split(Pattern(done, kBufferBytes), mono, files);
      if (write(ready[1], "x", 1) != 1) _exit(3);
      Split(Pattern(kThreshold, 2), mono, files);  // crosses the threshold: the move
      if (!files.CloseAndFinalize()) _exit(4);
      _exit(InterruptSignal() == SIGINT ? kNoticedStatus : 0);  // 0: the signal did not come in time
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const SigintState before = SigintStateOf(pid);
      if (!before.blocked) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // finished without being caught
        continue;
      }
      kill(pid, SIGINT);
      const SigintState after = SigintStateOf(pid);
      caught = after.blocked && after.pending;
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) status = 0;  // reaped in the loop above
    if (!caught) continue;

    const std::uint64_t dataBytes = toolHandlers ? kThreshold + 2 : kThreshold;
    if (toolHandlers) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kNoticedStatus) << "status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    }
    const std::string file = ReadFileBytes(dir / "Channel_1.wav");
    ASSERT_EQ(file.size(), kRf64HeaderBytes + dataBytes);
    EXPECT_EQ(file.substr(0, kRf64HeaderBytes), Rf64HeaderBytes(mono, dataBytes));
    EXPECT_TRUE(file.compare(kRf64HeaderBytes, std::string::npos, Pattern(0, dataBytes)) == 0);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Handling, OutputFileSetInterruptTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ToolHandlers" : "DefaultAction";
                         });

}  // namespace
