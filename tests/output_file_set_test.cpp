#include "wav/output_file_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "processing/splitter_mixer.h"
#include "support/process.h"
#include "wav/wav_header.h"

namespace {

const StreamFormat kStereo16{2, 44100, 16};

std::string Header(const StreamFormat& format, std::uint32_t dataBytes) {
  const WavHeader h = BuildWavHeader(format, dataBytes);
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

// Runs `body` in a child process whose file-size limit is `fileSizeLimit` bytes (SIGXFSZ ignored,
// so a write past it fails with EFBIG) and returns its exit status and what it wrote to standard
// error (through a pipe, which the limit does not touch). The test process keeps its own limit.
std::pair<int, std::string> RunWithFileSizeLimit(long long fileSizeLimit, const std::function<int()>& body) {
  int errPipe[2];
  if (pipe(errPipe) != 0) return {-1, ""};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errPipe[1], STDERR_FILENO);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(99);
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  close(errPipe[1]);
  std::string err;
  char chunk[4096];
  ssize_t n;
  while ((n = read(errPipe[0], chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<std::size_t>(n));
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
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
};

class OutputFileSetWriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(OutputFileSetWriteFailureTest, HeaderDescribesTheWholeSamplesOnDisk) {
  const WriteFailureCase& c = GetParam();
  TempDir dir;
  const std::string input = Frames16(2, c.frames);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
  const auto [status, err] = RunWithFileSizeLimit(c.fileSizeLimit, [&] {
    OutputFileSet files;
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
    const std::string file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), kWavHeaderBytes + c.keptBytes) << names[f];
    EXPECT_EQ(file.substr(0, kWavHeaderBytes), Header(kStereo16, static_cast<std::uint32_t>(c.keptBytes))) << names[f];
    EXPECT_TRUE(file.substr(kWavHeaderBytes) == expected[f].substr(0, c.keptBytes)) << names[f];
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
        WriteFailureCase{"HeaderCutShort", 20, 4, -1, false}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) { return std::string(info.param.name); });

struct CapCase {
  const char* name;
  StreamFormat format;
  std::uint64_t maxDataBytes;
  std::vector<std::uint32_t> bufferFrames;  // frames per buffer, handed over in this order
  std::uint32_t keptBytes;                  // sample bytes each file keeps
  bool dropped;
};

class OutputFileSetCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(OutputFileSetCapTest, DropsWhatExceedsTheCapAndWarnsOncePerFile) {
  const CapCase& c = GetParam();
  const std::uint32_t bytesPerSample = c.format.BytesPerSample();
  TempDir dir;
  OutputFileSet files(c.maxDataBytes);
  ASSERT_TRUE(files.OpenFiles(dir.path(), true, c.format));
  std::string input;
  for (std::uint32_t frames : c.bufferFrames) {
    std::string buffer;
    for (std::uint32_t k = 0; k < frames * 2 * bytesPerSample; ++k) buffer += static_cast<char>(input.size() + k + 1);
    Split(buffer, c.format, files);
    input += buffer;
  }

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(files.CloseAndFinalize(), !c.dropped);
  std::string messages;
  if (c.dropped) {
    for (const char* name : {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}) {
      messages += "Warning: WAV file size limit reached, later audio dropped: " + (dir / name) + "\n";
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), messages);

  std::string channel1;
  for (std::size_t at = 0; at < input.size(); at += 2 * bytesPerSample) channel1 += input.substr(at, bytesPerSample);
  const std::string file = ReadFileBytes(dir / "Channel_1.wav");
  EXPECT_EQ(file, Header(c.format, c.keptBytes) + channel1.substr(0, c.keptBytes));
  for (const char* name : {"Channel_2.wav", "CombinedMono.wav"}) {
    const std::string other = ReadFileBytes(dir / name);
    EXPECT_EQ(other.size(), kWavHeaderBytes + c.keptBytes) << name;
    EXPECT_EQ(other.substr(0, kWavHeaderBytes), Header(c.format, c.keptBytes)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, OutputFileSetCapTest,
    ::testing::Values(
        // 11 bytes hold 5 whole 16-bit samples; the second buffer crosses the cap, the third
        // finds the files full. One warning per file all the same.
        CapCase{"CrossedInsideABuffer", {2, 44100, 16}, 11, {4, 4, 4}, 10, true},
        CapCase{"ReachedExactly", {2, 44100, 16}, 8, {2, 2}, 8, false},
        CapCase{"FullBeforeABuffer", {2, 44100, 16}, 8, {4, 1}, 8, true},
        // 24-bit samples: 10 bytes hold 3 of them.
        CapCase{"WholeSamplesOf24Bits", {2, 48000, 24}, 10, {2, 2}, 9, true}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

// Counted, not written: 4 GiB of samples are more than a test should put on the disk.
TEST(OutputFileSetCapTest, DefaultCapIsWhatTheHeaderCanDescribe) {
  TempDir dir;
  OutputFileSet files;
  ASSERT_TRUE(files.OpenFiles(dir.path(), false, kStereo16));
  // 0xFFFFFFFF - 36 = 4294967259 bytes hold 2147483629 whole 2-byte samples; riffSize is then
  // 4294967258 + 36 = 0xFFFFFFFE.
  EXPECT_EQ(files.AcceptFrames(0xFFFFFFFFu), 2147483629u);
  EXPECT_EQ(files.AcceptFrames(1), 0u);
  // A larger cap is lowered to what the header can describe: 4294967259 bytes are 1431655753
  // samples of 3 bytes.
  OutputFileSet larger(std::uint64_t{1} << 40);
  TempDir dir2;
  ASSERT_TRUE(larger.OpenFiles(dir2.path(), false, StreamFormat{1, 48000, 24}));
  EXPECT_EQ(larger.AcceptFrames(0xFFFFFFFFu), 1431655753u);
}

}  // namespace
