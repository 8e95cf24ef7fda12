#include "app/extraction_run.h"

#include <sys/stat.h>

#include "common/console.h"
#include "common/wide_text.h"

int ExtractionRun(const ExtractionOptions& options) {
  const std::string inputPath = WideToUtf8(options.inputPath);
  struct stat st {};
  if (stat(inputPath.c_str(), &st) != 0) {
    WriteErrorLine("Error: Input file does not exist: " + inputPath);
    return -1;
  }
  // Decoding and the split are not wired in yet.
  WriteErrorLine("Failed to create source reader.");
  return -1;
}
