// The built tool as a Linux user meets it at the command line: started with standard streams
// closed, watched on a terminal, given an empty output directory, asked for help or its version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"
#include "support/terminal.h"

namespace {

const std::string kComplete = "\nAudio extraction complete.\n";

// A progress line for every 1152 frames: about 230 lines, so the line changes length often, and
// the progress text (over 7 KB) outgrows the console buffer while the output files are open.
std::string StereoMp3() {
  auto args = ToneSource(2, 44100, 6, "stereo");
  args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
  return MakeFixture("stereo-6s.mp3", args);
}

// Started without some of its standard descriptors, the tool must not let its first files take
// their numbers: the progress line would then be written into an output file.
struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

class ClosedStandardStreamsTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardStreamsTest, OutputFilesHoldOnlyAudio) {
  const ClosedCase& c = GetParam();
  TempDir out;
  RunOptions options;
  options.closedFds = c.closed;
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, StereoMp3(), out.path(), "true"}, options);
  auto isClosed = [&](int fd) { return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end(); };

  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(SplitDifferences(StereoMp3(), out.path(), 2, true), "");
  EXPECT_EQ(ListDirectory(out.path()), (std::vector<std::string>{"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}));
  if (!isClosed(STDOUT_FILENO)) {
    ASSERT_GE(r.out.size(), kComplete.size());
    EXPECT_EQ(r.out.substr(r.out.size() - kComplete.size()), kComplete);
  }
  if (!isClosed(STDERR_FILENO)) {
    EXPECT_EQ(r.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardStreamsTest,
                         ::testing::Values(ClosedCase{"Input", {0}}, ClosedCase{"Output", {1}},
                                           ClosedCase{"Error", {2}}, ClosedCase{"InputAndOutput", {0, 1}},
                                           ClosedCase{"AllThree", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

const std::string kProgressPrefix = "[Progress] Processing: ";

bool IsProgressRow(const std::string& row) {
  return row.compare(0, kProgressPrefix.size(), kProgressPrefix) == 0 && row.size() > kProgressPrefix.size() + 1 &&
         row.back() == '%' &&
         row.find_first_not_of("0123456789.e+-", kProgressPrefix.size()) == row.size() - 1;
}

// On a terminal each progress line overwrites the one before; a shorter one must not leave the
// tail of a longer one visible ("[Progress] Processing: 100%822%%%").
TEST(CommandLine, ProgressLineOnATerminalLeavesNothingBehind) {
  const std::string input = StereoMp3();
  TempDir out;
  const TerminalResult r = RunOnTerminal([&] {
    execl(QUILLORY_EXECUTABLE, QUILLORY_EXECUTABLE, input.c_str(), out.path().c_str(), "true", nullptr);
    return 127;
  });
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  std::vector<std::string> shownAtReturn;
  std::string problem;
  const std::vector<std::string> screen = RenderTerminal(r.bytes, &shownAtReturn, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(screen, (std::vector<std::string>{kProgressPrefix + "100%", "Audio extraction complete."}));

  // Every state of the progress row is one whole line, and the run did shorten it at least once.
  std::size_t longest = 0;
  bool shortened = false;
  for (const std::string& row : shownAtReturn) {
    if (row.compare(0, 10, "[Progress]") != 0) continue;
    EXPECT_TRUE(IsProgressRow(row)) << row;
    shortened = shortened || row.size() < longest;
    longest = std::max(longest, row.size());
  }
  EXPECT_TRUE(shortened) << "the fixture never made the line shorter";
  EXPECT_EQ(SplitDifferences(input, out.path(), 2, true), "");
}

// Not on a terminal, the console bytes are the plain lines: nothing pads or erases them.
TEST(CommandLine, ProgressLineToAPipeOrFileIsPlain) {
  const std::string input = StereoMp3();
  for (const bool toFile : {false, true}) {
    TempDir out;
    TempDir console;
    RunOptions options;
    const std::string consoleFile = console / "stdout";
    if (toFile) options.stdoutFd = open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, input, out.path(), "true"}, options);
    if (toFile) {
      close(options.stdoutFd);
      r.out = ReadFileBytes(consoleFile);
    }
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Each line exactly "[Progress] Processing: <number>%\r", then the completion message.
    EXPECT_EQ(PromiseViolations(r, input, out.path()), "") << (toFile ? "file" : "pipe");
    EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\r'), 2) << r.out;
  }
}

std::string StereoWav() {
  auto args = ToneSource(2, 44100, 0.5, "stereo");
  args.insert(args.end(), {"-c:a", "pcm_s16le"});
  return MakeFixture("stereo.wav", args);
}

// `quillory in.wav "$OUT"` with OUT unset: the files would land in the root directory.
TEST(CommandLine, EmptyOutputDirectoryIsRefusedBeforeAnythingIsOpened) {
  for (const char* name : {"/Channel_1.wav", "/Channel_2.wav", "/CombinedMono.wav"}) {
    ASSERT_FALSE(PathExists(name)) << name << " is there already; this test could not tell";
  }
  TempDir cwd;
  const std::string original = ReadFileBytes(StereoWav());
  RunOptions options;
  options.workingDir = cwd.path();
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, StereoWav(), "", "true"}, options);
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Output directory is empty.\n");
  for (const char* name : {"/Channel_1.wav", "/Channel_2.wav", "/CombinedMono.wav"}) EXPECT_FALSE(PathExists(name));
  EXPECT_TRUE(ListDirectory(cwd.path()).empty());
  EXPECT_EQ(ReadFileBytes(StereoWav()), original);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandLine, HelpAloneDescribesTheToolOnStandardOutput) {
  const ProcessResult help = RunProcess({QUILLORY_EXECUTABLE, "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  const std::vector<std::string> lines = Lines(help.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Usage: quillory <input_media_file> <output_dir> [write_wav_files(true/false)]");
  for (const char* topic : {"input_media_file  ", "output_dir  ", "write_wav_files  ", "Channel_1.wav",
                            "CombinedMono.wav", "Exit status", "0 ", "255 ", "--help", "--version"}) {
    EXPECT_NE(help.out.find(topic), std::string::npos) << topic;
  }
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;

  const ProcessResult shortForm = RunProcess({QUILLORY_EXECUTABLE, "-h"});
  EXPECT_EQ(shortForm.exitStatus, 0);
  EXPECT_EQ(shortForm.err, "");
  EXPECT_EQ(shortForm.out, help.out);
}

// "libavutil      57. 28.100 / 57. 28.100": the version after the slash is the one loaded.
std::string RuntimeVersionFromFfmpeg(const std::string& ffmpegVersionText, const std::string& library) {
  for (const std::string& line : Lines(ffmpegVersionText)) {
    if (line.compare(0, library.size() + 1, library + " ") != 0) continue;
    std::string version;
    for (char ch : line.substr(line.find('/') + 1)) {
      if (ch != ' ') version += ch;
    }
    return version;
  }
  return "";
}

// The FFmpeg libraries as the ffmpeg command of the same installation reports them.
TEST(CommandLine, VersionNamesTheToolAndTheFfmpegLibrariesItRunsOn) {
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, "--version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  const std::string ffmpeg = RunProcess({"ffmpeg", "-hide_banner", "-version"}).out;
  std::vector<std::string> expected = {std::string("quillory ") + QUILLORY_VERSION};
  for (const char* library : {"libavformat", "libavcodec", "libswresample", "libavutil"}) {
    const std::string version = RuntimeVersionFromFfmpeg(ffmpeg, library);
    ASSERT_NE(version, "") << library << " in " << ffmpeg;
    expected.push_back(std::string(library) + " " + version);
  }
  EXPECT_EQ(Lines(r.out), expected);
}

// Only alone are these an information request; otherwise the arguments are what they always were.
TEST(CommandLine, InformationOptionsOnlyAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--help", "out"}, "Error: Input file does not exist: --help\n"},
      {{"out", "--version"}, "Error: Input file does not exist: out\n"},
      {{"--HELP"}, std::string(kUsageMessage) + "\n"},
      {{"-help"}, std::string(kUsageMessage) + "\n"},
      {{"--version "}, std::string(kUsageMessage) + "\n"},
  };
  for (const Case& c : cases) {
    TempDir cwd;
    std::vector<std::string> argv = {QUILLORY_EXECUTABLE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.workingDir = cwd.path();
    const ProcessResult r = RunProcess(argv, options);
    EXPECT_EQ(r.exitStatus, 255) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
