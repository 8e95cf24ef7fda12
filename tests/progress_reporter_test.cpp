#include "processing/progress_reporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

const StreamFormat kStereo44k{2, 44100, 16};

TEST(FormatProgressLineTest, WritesTheNumberLikePercentGWithSixDigits) {
  const std::pair<double, const char*> cases[] = {
      {12.345678, "12.3457"}, {33.3333333, "33.3333"}, {99.999999, "100"}, {99.9999, "99.9999"},
      {50.0, "50"},           {0.0, "0"},              {100.0, "100"},   {0.0000644999, "6.44999e-05"},
      {0.0001, "0.0001"},     {0.00009999, "9.999e-05"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatProgressLine(value), std::string("[Progress] Processing: ") + text + "%\r") << value;
  }
}

struct ReportCase {
  const char* name;
  double durationSeconds;
  StreamFormat format;
  std::vector<std::uint32_t> buffers;  // currentLength of each buffer, in order
  bool endOfStream;
  const char* expected;  // everything written to standard output
};

class ProgressReporterTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ProgressReporterTest, WritesOneLinePerCall) {
  const ReportCase& c = GetParam();
  ProgressReporter reporter(c.durationSeconds);
  ::testing::internal::CaptureStdout();
  for (std::uint32_t length : c.buffers) reporter.ReportBuffer(length, c.format);
  if (c.endOfStream) reporter.ReportEndOfStream();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
  EXPECT_TRUE(std::isfinite(reporter.ProcessedSeconds()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgressReporterTest,
    ::testing::Values(
        // 4096 bytes of 16-bit stereo at 44100 Hz are 0.0232 s.
        ReportCase{"ThreeMinutes", 180.0, kStereo44k, {4096}, false, "[Progress] Processing: 0.0129%\r"},
        ReportCase{"TenHours", 36000.0, kStereo44k, {4096}, false, "[Progress] Processing: 6.44999e-05%\r"},
        // The whole length counts, a trailing partial frame included.
        ReportCase{"OddLength", 1.0, kStereo44k, {4411}, false, "[Progress] Processing: 2.50057%\r"},
        ReportCase{"NoDuration", 0.0, kStereo44k, {4096, 4096}, true,
                   "[Progress] Processing: 0%\r[Progress] Processing: 0%\r[Progress] Processing: 100%\r"},
        // 0.0232 s of a 0.03 s duration, then past it: clamped at 100.
        ReportCase{"PastTheDuration", 0.03, kStereo44k, {4096, 4096, 4096}, false,
                   "[Progress] Processing: 77.3998%\r[Progress] Processing: 100%\r[Progress] Processing: 100%\r"},
        ReportCase{"EndOfStreamFirst", 180.0, kStereo44k, {}, true, "[Progress] Processing: 100%\r"},
        ReportCase{"EndOfStreamIs100WhateverWasDecoded", 180.0, kStereo44k, {4096}, true,
                   "[Progress] Processing: 0.0129%\r[Progress] Processing: 100%\r"},
        // No sample rate: no byte rate, so no time can be counted; the line shows 0, never inf or
        // nan, until the end-of-stream line.
        ReportCase{"NoSampleRate", 180.0, {2, 0, 16}, {4096, 0}, true,
                   "[Progress] Processing: 0%\r[Progress] Processing: 0%\r[Progress] Processing: 100%\r"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST(ProgressReporterTotalTest, AddsEachBufferToTheTotal) {
  ProgressReporter reporter(180.0);
  ::testing::internal::CaptureStdout();
  reporter.ReportBuffer(4096, kStereo44k);
  reporter.ReportBuffer(4096, kStereo44k);
  reporter.ReportBuffer(4096, {2, 0, 16});  // adds nothing
  reporter.ReportEndOfStream();             // changes nothing
  EXPECT_DOUBLE_EQ(reporter.ProcessedSeconds(), 2 * 4096.0 / 176400.0);
  // The byte rate wraps in 32 bits before it becomes a double: 4 bytes x (2^30 + 1) Hz x 4
  // channels is 2^34 + 16, which wraps to 16 bytes per second.
  reporter.ReportBuffer(4096, {4, (1u << 30) + 1, 32});
  ::testing::internal::GetCapturedStdout();
  EXPECT_DOUBLE_EQ(reporter.ProcessedSeconds(), 2 * 4096.0 / 176400.0 + 4096.0 / 16.0);
}

}  // namespace
