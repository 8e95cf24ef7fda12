#include "common/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

bool PrepareStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) return false;
    // open() takes the lowest free number, which is `fd` itself, as the lower ones are open by
    // now; dup2 only in case something else holds it.
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return true;
}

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
