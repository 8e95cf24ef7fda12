/*
 * Runs code on a fresh pseudo-terminal and collects its raw output, then replays such output as
 * rows of text for assertions. RunOnTerminal drains the master side until the output ends or a
 * deadline passes. RenderTerminal understands only printable ASCII, CR, LF and ESC [ K.
 */
#include "support/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

TerminalResult RunOnTerminal(const std::function<int()>& child, int timeoutSeconds) {
  std::fflush(nullptr);  // nothing buffered here may be written a second time by the child
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  // The child gets a 24-row, 80-column window, and the parent keeps the master end.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    const int status = child();
    std::fflush(nullptr);
    // _exit skips atexit handlers and static destructors copied from the test process, and it
    // flushes nothing, hence the flush before it.
    _exit(status);
  }

  TerminalResult result;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  char chunk[4096];
  for (;;) {
    // poll waits at most for the time left, so the loop ends by the deadline even if the child
    // writes nothing.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd fd{master, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n > 0) {
      result.bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the last writer has closed the terminal
    }
  }
  close(master);
  int status = 0;
  // The child is reaped in every case, also after SIGKILL.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitStatus = 128 + WTERMSIG(status);
  return result;
}

namespace {

std::string WithoutTrailingSpaces(const std::string& row) {
  const std::size_t end = row.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : row.substr(0, end + 1);
}

}  // namespace

std::vector<std::string> RenderTerminal(const std::string& bytes, std::vector<std::string>* rowAtEachReturn,
                                        std::string* problem) {
  std::vector<std::string> rows(1);
  std::size_t row = 0;
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      if (rowAtEachReturn != nullptr) rowAtEachReturn->push_back(WithoutTrailingSpaces(rows[row]));
      column = 0;
    } else if (c == '\n') {
      // A line feed moves down but keeps the column, and rows are added as the cursor reaches
      // them.
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
      if (column < rows[row].size()) rows[row].resize(column);
      // Skips the "[K". A lone ESC, or any other escape, falls to the control-byte branch.
      i += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      std::string& r = rows[row];
      // After "ab\n" the cursor is at column 2 of an empty row, so "c" makes that row "  c".
      if (r.size() <= column) r.resize(column + 1, ' ');
      r[column++] = c;
    } else if (problem != nullptr && problem->empty()) {
      *problem = "control byte " + std::to_string(static_cast<unsigned char>(c)) + " at offset " + std::to_string(i);
    }
  }
  for (std::string& r : rows) r = WithoutTrailingSpaces(r);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}
