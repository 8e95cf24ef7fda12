#pragma once

#include <cstdint>
#include <string>

#include "common/stream_format.h"

// Seconds of audio decoded so far in this process: starts at 0, never reset, never decreases.
extern double processedSeconds;

// "[Progress] Processing: <percent>%\r", the number formatted as %g with 6 significant digits.
std::string FormatProgressLine(double percent);

// Keeps the console progress line up to date with the share of the duration decoded so far.
class ProgressReporter {
 public:
  explicit ProgressReporter(double durationSeconds);
  // After each decoded buffer: advances processedSeconds by currentLength / bytes-per-second and
  // rewrites the line (clamped at 100; 0 when the duration or the byte rate is unknown).
  void ReportBuffer(std::uint32_t currentLength, const StreamFormat& format);
  // At the end of the stream: the line at 100.
  void ReportEndOfStream();

 private:
  double durationSeconds_;
};
