// The console streams as a terminal shows them. Each case runs in a child process whose standard
// output and error are one pseudo-terminal, as in an interactive shell.
#include "common/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/terminal.h"

namespace {

struct Write {
  enum Kind { Progress, OutputLine, ErrorLine } kind;
  std::string text;
};

struct ScreenCase {
  const char* name;
  std::vector<Write> writes;
  std::vector<std::string> screen;
};

class ConsoleOnTerminalTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ConsoleOnTerminalTest, ShowsOnlyWhatWasLastWritten) {
  const ScreenCase& c = GetParam();
  const TerminalResult r = RunOnTerminal([&] {
    if (!PrepareStandardStreams()) return 1;
    for (const Write& w : c.writes) {
      if (w.kind == Write::Progress) WriteProgress(w.text);
      if (w.kind == Write::OutputLine) WriteOutputLine(w.text);
      if (w.kind == Write::ErrorLine) WriteErrorLine(w.text);
    }
    return 0;
  });
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  std::string problem;
  EXPECT_EQ(RenderTerminal(r.bytes, nullptr, &problem), c.screen);
  EXPECT_EQ(problem, "");
}

const Write kLong{Write::Progress, "[Progress] Processing: 99.9773%\r"};
const Write kShort{Write::Progress, "[Progress] Processing: 100%\r"};

INSTANTIATE_TEST_SUITE_P(
    Sequences, ConsoleOnTerminalTest,
    ::testing::Values(
        ScreenCase{"ShorterProgressLine", {kLong, kShort}, {"[Progress] Processing: 100%"}},
        ScreenCase{"ShorterAgainAfterLonger",
                   {kShort, kLong, {Write::Progress, "[Progress] Processing: 5%\r"}},
                   {"[Progress] Processing: 5%"}},
        ScreenCase{"CompletionBelowTheLine",
                   {kLong, kShort, {Write::OutputLine, "\nAudio extraction complete."}},
                   {"[Progress] Processing: 100%", "Audio extraction complete."}},
        // An error starts where the carriage return left the cursor; the rest of the progress line
        // must not trail it.
        ScreenCase{"ShortErrorOverTheLine",
                   {kLong, {Write::ErrorLine, "Failed to read sample."}},
                   {"Failed to read sample."}},
        ScreenCase{"ProgressGoesOnBelowAWarning",
                   {kLong, {Write::ErrorLine, "Warning: x."}, kShort},
                   {"Warning: x.", "[Progress] Processing: 100%"}}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

}  // namespace
