#include "processing/progress_reporter.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/console.h"

namespace {

// Room for the longest line: the percentage is at most 100 and never negative, so "%g" gives at
// most 11 characters (e.g. 9.99999e-05) next to 25 fixed ones.
constexpr std::size_t kLineCapacity = 64;

// Formats the line into `out` without allocating; returns its length. No locale is ever set, so
// the C locale's "." is the decimal point and there is no grouping.
std::size_t FormatProgressLineInto(char (&out)[kLineCapacity], double percent) {
  const int n = std::snprintf(out, kLineCapacity, "[Progress] Processing: %g%%\r", percent);
  return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kLineCapacity - 1);
}

void WriteProgressLine(double percent) {
  char line[kLineCapacity];
  WriteProgress(std::string_view(line, FormatProgressLineInto(line, percent)));
}

}  // namespace

std::string FormatProgressLine(double percent) {
  char line[kLineCapacity];
  return std::string(line, FormatProgressLineInto(line, percent));
}

ProgressReporter::ProgressReporter(double durationSeconds) : durationSeconds_(durationSeconds) {}

void ProgressReporter::ReportBuffer(std::uint32_t currentLength, const StreamFormat& format) {
  // Formed in 32 bits and wrapping, like the rest of the byte arithmetic, before it becomes a double.
  const std::uint32_t bytesPerSecond = format.BytesPerSample() * format.sampleRate * format.channelCount;
  double percent = 0.0;
  // Without a byte rate (a decoder that reports no sample rate, say) the decoded time is unknown:
  // nothing is added, so the total never turns into inf or NaN, and the line shows 0.
  if (bytesPerSecond != 0) {
    processedSeconds_ += static_cast<double>(currentLength) / static_cast<double>(bytesPerSecond);
    if (durationSeconds_ > 0) percent = processedSeconds_ / durationSeconds_ * 100.0;
    if (percent > 100.0) percent = 100.0;
  }
  WriteProgressLine(percent);
}

void ProgressReporter::ReportEndOfStream() { WriteProgressLine(100.0); }
