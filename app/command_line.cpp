#include "app/command_line.h"

#include <string_view>

#include "common/console.h"

bool ParseCommandLine(int argc, const char* const* argv, ExtractionOptions& options) {
  if (argc < 3) {
    WriteErrorLine(kUsageMessage);
    return false;
  }
  options.inputPath = argv[1];
  options.outputDir = argv[2];
  if (argc >= 4) {
    const std::string_view flag(argv[3]);
    options.writeCombinedMono = flag == "true" || flag == "1";
  }
  return true;
}
