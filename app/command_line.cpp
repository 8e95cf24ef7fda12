#include "app/command_line.h"

#include <cstring>
#include <string_view>

#include "common/console.h"
#include "common/wide_text.h"

bool ParseCommandLine(int argc, const char* const* argv, ExtractionOptions& options) {
  if (argc < 3) {
    WriteErrorLine(kUsageMessage);
    return false;
  }
  options.inputPath = Utf8ToWide(argv[1], std::strlen(argv[1]));
  options.outputDir = Utf8ToWide(argv[2], std::strlen(argv[2]));
  if (argc >= 4) {
    const std::string_view flag(argv[3]);
    options.writeCombinedMono = flag == "true" || flag == "1";
  }
  return true;
}
