/*
 * Tests ParseCommandLine both directly and through the built executable. Each parameterised case
 * gives an argument list after a fixed program name, captures standard error around the call, and
 * checks the return value, the usage text, and the filled ExtractionOptions. In these cases the
 * combined-mono flag comes on only for a third argument of exactly "true" or "1", and a failed
 * parse must leave both paths empty.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

// The expected outcome of one argument list: parsed is the expected return value, and
// writeCombinedMono is checked only when parsing succeeds.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // after the program's path
  bool parsed;
  bool writeCombinedMono;
};

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, FillsOptionsFromArguments) {
  const ParseCase& c = GetParam();
  // The first entry stands in for the program path, so the case's arguments start at index 1 as
  // they would in main; the pointers borrow from c.args, which outlives the call.
  std::vector<const char*> argv = {"quillory"};
  for (const auto& a : c.args) argv.push_back(a.c_str());
  ExtractionOptions options;
  // Starting at false means a case expecting false passes whether the parser clears the flag or
  // never touches it; only the true cases prove a write.
  options.writeCombinedMono = false;
  // Capture only around the call, so err holds exactly what the parser printed and nothing from
  // the test setup.
  testing::internal::CaptureStderr();
  const bool parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(parsed, c.parsed);
  // On failure the paths must still be empty, so the parser may not fill options before it knows
  // the argument count is enough.
  if (!c.parsed) {
    EXPECT_EQ(err, std::string(kUsageMessage) + "\n");
    EXPECT_TRUE(options.inputPath.empty());
    EXPECT_TRUE(options.outputDir.empty());
    return;
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(options.inputPath, c.args[0]);
  EXPECT_EQ(options.outputDir, c.args[1]);
  EXPECT_EQ(options.writeCombinedMono, c.writeCombinedMono);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseCommandLineTest,
    ::testing::Values(
        ParseCase{"NoArguments", {}, false, false}, ParseCase{"OneArgument", {"in.mp4"}, false, false},
        ParseCase{"TwoArguments", {"in.mp4", "out"}, true, false},
        ParseCase{"FlagTrue", {"in.mp4", "out", "true"}, true, true},
        ParseCase{"FlagOne", {"in.mp4", "out", "1"}, true, true},
        ParseCase{"FlagCapitalised", {"in.mp4", "out", "True"}, true, false},
        ParseCase{"FlagUpperCase", {"in.mp4", "out", "TRUE"}, true, false},
        ParseCase{"FlagYes", {"in.mp4", "out", "yes"}, true, false},
        ParseCase{"FlagOn", {"in.mp4", "out", "on"}, true, false},
        ParseCase{"FlagFalse", {"in.mp4", "out", "false"}, true, false},
        ParseCase{"FlagZero", {"in.mp4", "out", "0"}, true, false},
        ParseCase{"FlagZeroOne", {"in.mp4", "out", "01"}, true, false},
        ParseCase{"FlagOnePointZero", {"in.mp4", "out", "1.0"}, true, false},
        ParseCase{"FlagLeadingSpace", {"in.mp4", "out", " 1"}, true, false},
        ParseCase{"FlagTrailingSpace", {"in.mp4", "out", "true "}, true, false},
        ParseCase{"FlagEmpty", {"in.mp4", "out", ""}, true, false},
        // Arguments after the third are never read; the third alone decides.
        ParseCase{"ExtraArgumentsAfterOne", {"in.mp4", "out", "1", "false", "x"}, true, true},
        ParseCase{"ExtraArgumentsAfterNo", {"in.mp4", "out", "no", "true"}, true, false},
        // Empty paths are accepted here; the run reports what they lead to.
        ParseCase{"EmptyPaths", {"", ""}, true, false},
        // Non-ASCII paths arrive exactly as given: accented, CJK, beyond the BMP.
        ParseCase{"AccentedAndCjkPaths",
                  {"caf\xC3\xA9/t\xC3\xA4nze.mp4", "\xE9\x9F\xB3\xE5\xA3\xB0/\xE5\x87\xBA\xE5\x8A\x9B"}, true, false},
        ParseCase{"PathsBeyondTheBmp", {"\xF0\x9F\x8E\xB5 song.flac", "out \xF0\x9F\x93\x81", "true"}, true, true},
        // A name that is not valid UTF-8 still names the very same bytes.
        ParseCase{"PathsNotUtf8", {"latin1-caf\xE9.wav", "dir\xFF\xFE"}, true, false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// "/" exists on Linux, so this shows that the number of arguments alone decides, not whether the
// one argument names a real path.
TEST(ParseCommandLine, UsageEvenWhenTheOneArgumentIsAValidPath) {
  const char* argv[] = {"quillory", "/"};
  ExtractionOptions options;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ParseCommandLine(2, argv, options));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kUsageMessage) + "\n");
}

// Both too-short argument lists must give exit status 255, nothing on standard output, and only
// the usage line on standard error.
TEST(Executable, PrintsUsageForTooFewArguments) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{QUILLORY_EXECUTABLE}, std::vector<std::string>{QUILLORY_EXECUTABLE, "in.wav"}}) {
    const ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kUsageMessage) + "\n");
  }
}

}  // namespace
