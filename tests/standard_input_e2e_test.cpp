// The built tool reading its input from standard input ("-"): through a pipe, where nothing can be
// read twice, and as a regular file redirected in, which can seek as any file can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"
#include "support/wav_check.h"

namespace {

constexpr int kTimeLimitSeconds = 120;

std::string Encoded(const std::string& name, int channels, int rate, double seconds, const std::string& layout,
                    const std::vector<std::string>& codec) {
  std::vector<std::string> args = ToneSource(channels, rate, seconds, layout);
  args.insert(args.end(), codec.begin(), codec.end());
  return MakeFixture(name, args);
}

// Each of these is larger than a pipe's buffer and the decoder's read buffer, so that the input
// really passes by in several reads.
std::string Flac51() { return Encoded("stdin-5.1.flac", 6, 48000, 3, "5.1", {"-c:a", "flac"}); }
std::string StereoMp3() { return Encoded("stdin-stereo.mp3", 2, 44100, 8, "stereo", {"-c:a", "libmp3lame"}); }
// The MP4 muxer writes the index after the audio unless asked to move it. 20 s at 160 kbit/s is
// some 400 KB of audio in front of it.
std::string Mp4IndexAtEnd() {
  return Encoded("stdin-index-at-end.m4a", 2, 48000, 20, "stereo",
                 {"-c:a", "aac", "-aac_coder", "fast", "-b:a", "160k"});
}

RunOptions Piped(const std::string& bytes) {
  RunOptions options;
  options.stdinPipeBytes = bytes;
  options.timeoutSeconds = kTimeLimitSeconds;
  return options;
}

// The ffmpeg command's decode of `bytes` coming through a pipe, as the tool gets them. (From a
// pipe, FFmpeg's MP3 demuxer does not trim the encoder's padding at the end, as it does when it
// knows the file's size: both decodes keep those few hundred samples.)
std::string ReferenceDecodeFromPipe(const std::string& bytes) {
  const ProcessResult r = RunProcess({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "-", "-map",
                                      "0:a:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"},
                                     Piped(bytes));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

// The numbers of the progress lines in `out`, in order.
std::vector<double> ProgressValues(const std::string& out) {
  const std::string prefix = "[Progress] Processing: ";
  std::vector<double> values;
  for (std::size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; at += prefix.size()) {
    values.push_back(std::atof(out.c_str() + at + prefix.size()));
  }
  return values;
}

struct PipeCase {
  const char* name;
  std::string (*fixture)();
  int channels;
  bool combined;
  bool durationKnown;  // whether the stream tells its length without a look at the end of the file
};

class StandardInputPipeTest : public ::testing::TestWithParam<PipeCase> {};

TEST_P(StandardInputPipeTest, SplitsBitExact) {
  const PipeCase& c = GetParam();
  const std::string input = c.fixture();
  TempDir out;
  std::vector<std::string> argv = {QUILLORY_EXECUTABLE, "-", out.path()};
  if (c.combined) argv.push_back("true");
  const std::string bytes = ReadFileBytes(input);
  const ProcessResult r = RunProcess(argv, Piped(bytes));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(PromiseViolations(r, "-", out.path()), "");
  EXPECT_EQ(SplitDifferencesFromPcm(ReferenceDecodeFromPipe(bytes), out.path(), c.channels, c.combined), "");

  // Without a length the line shows 0 until the end; with one it moves.
  const std::vector<double> progress = ProgressValues(r.out);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 100);
  bool between = false;
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    if (!c.durationKnown) {
      EXPECT_EQ(progress[i], 0) << "line " << i;
    }
    between = between || (progress[i] > 0 && progress[i] < 100);
  }
  EXPECT_EQ(between, c.durationKnown);
}

INSTANTIATE_TEST_SUITE_P(Formats, StandardInputPipeTest,
                         // FLAC's STREAMINFO gives the length; an MP3's length comes only from the
                         // size of a file, which a pipe does not have.
                         ::testing::Values(PipeCase{"Flac51WithDownMix", Flac51, 6, true, true},
                                           PipeCase{"StereoMp3", StereoMp3, 2, false, false}),
                         [](const ::testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

// An MP4 file whose index follows the audio cannot come through a pipe: by the time the index has
// been read, the audio it points to has gone by. The tool says so before it writes anything.
TEST(StandardInput, Mp4WithItsIndexAtTheEndNeedsASeekableInput) {
  TempDir out;
  const ProcessResult r =
      RunProcess({QUILLORY_EXECUTABLE, "-", out.path(), "true"}, Piped(ReadFileBytes(Mp4IndexAtEnd())));
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Failed to create source reader.\n  -: this format needs a seekable input; it cannot be read from a pipe\n");
  EXPECT_TRUE(ListDirectory(out.path()).empty());
}

// Redirected from a file, standard input can seek, so the same MP4 file splits; its data begins
// where the descriptor stands, as for any filter reading a file handed on part-way.
TEST(StandardInput, RegularFileRedirectedIn) {
  const std::string media = ReadFileBytes(Mp4IndexAtEnd());
  for (const std::size_t skipped : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE("bytes before the media: " + std::to_string(skipped));
    TempDir scratch;
    const std::string path = scratch / "in.m4a";
    WriteFileBytes(path, std::string(skipped, 'x') + media);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, static_cast<off_t>(skipped), SEEK_SET), static_cast<off_t>(skipped));
    TempDir out;
    RunOptions options;
    options.stdinFd = fd;
    options.timeoutSeconds = kTimeLimitSeconds;
    const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, "-", out.path(), "true"}, options);
    close(fd);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SplitDifferences(Mp4IndexAtEnd(), out.path(), 2, true), "");
  }
}

// The file redirected in is the input as much as a named one: an output of that file is refused.
TEST(StandardInput, RedirectedFileThatIsAnOutputIsRefused) {
  TempDir out;
  const std::string original = ReadFileBytes(Flac51());
  WriteFileBytes(out / "Channel_1.wav", original);
  const int fd = open((out / "Channel_1.wav").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunOptions options;
  options.stdinFd = fd;
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, "-", out.path()}, options);
  close(fd);
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.err, "Error: Output file is the input file: " + out.path() + "/Channel_1.wav\n");
  EXPECT_EQ(ReadFileBytes(out / "Channel_1.wav"), original);
  EXPECT_EQ(ListDirectory(out.path()), std::vector<std::string>{"Channel_1.wav"});
}

// "-" is standard input even where a file of that name exists; that file is "./-".
TEST(StandardInput, FileNamedDashIsReachedAsDotSlashDash) {
  TempDir dir;
  WriteFileBytes(dir / "-", ReadFileBytes(Flac51()));
  TempDir fromStdin;
  const std::string mp3 = ReadFileBytes(StereoMp3());
  RunOptions options = Piped(mp3);
  options.workingDir = dir.path();
  ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, "-", fromStdin.path()}, options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(SplitDifferencesFromPcm(ReferenceDecodeFromPipe(mp3), fromStdin.path(), 2, false), "");

  TempDir fromFile;
  options = RunOptions();
  options.workingDir = dir.path();
  options.timeoutSeconds = kTimeLimitSeconds;
  r = RunProcess({QUILLORY_EXECUTABLE, "./-", fromFile.path()}, options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(SplitDifferences(Flac51(), fromFile.path(), 6, false), "");
}

}  // namespace
