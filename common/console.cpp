#include "common/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool StdoutIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void WriteAll(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

void WriteOutput(std::string_view text) {
  WriteAll(stdout, text);
  if (StdoutIsTerminal()) std::fflush(stdout);
}

void WriteOutputLine(std::string_view text) {
  WriteAll(stdout, text);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void WriteErrorLine(std::string_view text) {
  std::fflush(stdout);
  // One write for the whole line, so that nothing interleaves with it.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  WriteAll(stderr, line);
  std::fflush(stderr);
}
