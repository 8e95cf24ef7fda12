#pragma once

#include <cstdint>
#include <string>

#include "common/stream_format.h"

// "[Progress] Processing: <percent>%\r", the number formatted as %g with 6 significant digits.
std::string FormatProgressLine(double percent);

// Keeps the console progress line up to date with the share of the duration decoded so far.
class ProgressReporter {
 public:
  explicit ProgressReporter(double durationSeconds);
  // After each decoded buffer: advances ProcessedSeconds by currentLength / bytes-per-second and
  // rewrites the line (clamped at 100; 0 when the duration or the byte rate is unknown).
  void ReportBuffer(std::uint32_t currentLength, const StreamFormat& format);
  // At the end of the stream: the line at 100.
  void ReportEndOfStream();
  // Seconds of audio reported so far: starts at 0, never decreases.
  double ProcessedSeconds() const { return processedSeconds_; }

 private:
  double durationSeconds_;
  double processedSeconds_ = 0.0;
};
