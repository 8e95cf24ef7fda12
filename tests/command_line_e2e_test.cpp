// The built tool as a Linux user meets it at the command line: started with standard streams
// closed, watched on a terminal, given an empty output directory, asked for help or its version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"

namespace {

const std::string kComplete = "\nAudio extraction complete.\n";

// A progress line for every 1152 frames: about 230 lines, so the line changes length often, and
// the progress text (over 7 KB) outgrows the console buffer while the output files are open.
std::string StereoMp3() {
  auto args = ToneSource(2, 44100, 6, "stereo");
  args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
  return MakeFixture("stereo-6s.mp3", args);
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::istringstream listing(RunProcess({"ls", "-A", dir}).out);
  for (std::string name; std::getline(listing, name);) names.push_back(name);
  return names;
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
  EXPECT_EQ(DirEntries(out.path()), (std::vector<std::string>{"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}));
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

}  // namespace
