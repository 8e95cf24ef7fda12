#include "common/console.h"

#include <unistd.h>

#include <chrono>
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

// A progress line per decoded buffer is tens of thousands of lines a minute on compressed input;
// handing each to the terminal on its own doubled the run time on a pseudo-terminal.
bool TerminalFlushDue() {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point lastFlush{};
  const Clock::time_point now = Clock::now();
  if (lastFlush != Clock::time_point{} && now - lastFlush < std::chrono::milliseconds(kTerminalFlushIntervalMs)) {
    return false;
  }
  lastFlush = now;
  return true;
}

}  // namespace

void WriteOutput(std::string_view text) {
  WriteAll(stdout, text);
  if (StdoutIsTerminal() && TerminalFlushDue()) std::fflush(stdout);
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

void WriteCauseLine(std::string_view path, std::string_view reason) {
  std::string line = "  ";
  line.append(path);
  line += ": ";
  line.append(reason);
  WriteErrorLine(line);
}
