// The built tool on inputs cut short, as an interrupted download or copy leaves them: when the
// container states the audio's length exactly, the tool says how much came of how much was stated;
// when the length is only an estimate, it says nothing. Either way every sample that is there is
// written, and the run succeeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"

namespace {

constexpr double kSeconds = 6;

std::string Tenths(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// The length that FFmpeg's demuxer reads from the header of the whole file, in seconds.
double StatedByHeader(const std::string& path) {
  const ProcessResult r = RunProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "stream=duration", "-of", "default=noprint_wrappers=1:nokey=1", path});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return std::atof(r.out.c_str());
}

// The lines of `err` other than the warning about damaged data, which a packet cut in two at the
// end of the input rightly earns.
std::vector<std::string> LinesBesidesDamage(const std::string& err) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line != "Warning: Skipped damaged audio data.") lines.push_back(line);
  }
  return lines;
}

struct CutCase {
  const char* name;
  const char* file;  // its extension picks the container
  std::vector<std::string> codec;
  bool stated;  // whether the header states the length exactly
  bool piped;   // given to the tool as standard input, through a pipe
};

class CutShortTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShortTest, WritesWhatIsThereAndWarnsWhenTheLengthWasStated) {
  const CutCase& c = GetParam();
  std::vector<std::string> args = ToneSource(2, 44100, kSeconds, "stereo");
  args.insert(args.end(), c.codec.begin(), c.codec.end());
  const std::string whole = MakeFixture(c.file, args);
  const std::string bytes = ReadFileBytes(whole);
  TempDir scratch;
  const std::string cut = scratch / (std::string("cut-") + c.file);
  WriteFileBytes(cut, bytes.substr(0, bytes.size() / 2));

  TempDir out;
  RunOptions options;
  options.timeoutSeconds = 60;
  if (c.piped) options.stdinPipeBytes = ReadFileBytes(cut);
  const std::string input = c.piped ? "-" : cut;
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, input, out.path()}, options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(PromiseViolations(r, input, out.path()), "");
  EXPECT_EQ(SplitDifferences(cut, out.path(), 2, false), "");

  std::vector<std::string> expected;
  if (c.stated) {
    const std::size_t frames = ReferenceDecodeS16(cut).size() / 4;
    expected.push_back("Warning: The input ended after " + Tenths(static_cast<double>(frames) / 44100) +
                       " s of its stated " + Tenths(StatedByHeader(whole)) + " s; it may be cut short.");
  }
  EXPECT_EQ(LinesBesidesDamage(r.err), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, CutShortTest,
    ::testing::Values(
        CutCase{"Wav", "cut.wav", {"-c:a", "pcm_s16le"}, true, false},
        // Through a pipe the WAV demuxer, which cannot see the file's size, states no length of its
        // own; the data chunk's size still does.
        CutCase{"WavThroughAPipe", "cut.wav", {"-c:a", "pcm_s16le"}, true, true},
        CutCase{"Aiff", "cut.aiff", {"-c:a", "pcm_s16be"}, true, false},
        CutCase{"Flac", "cut.flac", {"-c:a", "flac"}, true, false},
        CutCase{"Mp3WithInfoHeader", "cut.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, true, false},
        CutCase{"Mp4IndexAtStart",
                "cut.m4a",
                {"-c:a", "aac", "-aac_coder", "fast", "-movflags", "+faststart"},
                true,
                false},
        // A constant-rate MP3 without an Info header has only a length estimated from its size.
        CutCase{"Mp3WithoutInfoHeader", "cut-noinfo.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"},
                false, false}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
