#include "common/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

bool stdoutIsTerminal = false;

// On a terminal: how many characters the progress line at the cursor's row shows, 0 when the
// cursor stands on a row without one.
std::size_t progressWidth = 0;

void WriteAll(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

void WriteSpaces(std::size_t count) {
  for (; count > 0; --count) std::fputc(' ', stdout);
}

// Overwrites the progress line with spaces and returns the cursor to the start of its row.
void BlankProgressLine() {
  if (progressWidth == 0) return;
  WriteSpaces(progressWidth);
  std::fputc('\r', stdout);
  progressWidth = 0;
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
  stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
  return true;
}

void WriteProgress(std::string_view line) {
  if (!stdoutIsTerminal) {
    WriteAll(stdout, line);
    return;
  }
  const std::string_view shown = line.substr(0, line.find('\r'));
  WriteAll(stdout, shown);
  if (shown.size() < progressWidth) WriteSpaces(progressWidth - shown.size());
  WriteAll(stdout, line.substr(shown.size()));
  progressWidth = shown.size();
  if (TerminalFlushDue()) std::fflush(stdout);
}

void WriteOutputLine(std::string_view text) {
  if (stdoutIsTerminal && (text.empty() || text.front() != '\n')) BlankProgressLine();
  WriteAll(stdout, text);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  progressWidth = 0;
}

void WriteErrorLine(std::string_view text) {
  if (stdoutIsTerminal) BlankProgressLine();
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
