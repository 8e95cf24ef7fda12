#pragma once

#include <functional>
#include <string>
#include <vector>

// A pseudo-terminal for tests of what a user sees on a console.

struct TerminalResult {
  int exitStatus = -1;    // as in ProcessResult: 0..255, or 128 + signal
  bool timedOut = false;  // killed (SIGKILL) for running past the time limit
  std::string bytes;      // everything the terminal received, in order
};

// Runs `child` in a new process whose standard input, output and error are a pseudo-terminal,
// 80 columns wide, with the line discipline's defaults (a line feed arrives as CR LF), and
// collects what the terminal received until every writer has closed it. `child` runs after the
// fork: it may exec, or do its work and return the exit status (stdio is flushed before _exit).
TerminalResult RunOnTerminal(const std::function<int()>& child, int timeoutSeconds = 60);

// What a terminal shows after receiving `bytes`: its rows without trailing spaces, the empty
// rows at the end left out. Printable ASCII overwrites the row at the cursor; carriage return,
// line feed and erase to end of line (ESC [ K) act as on a terminal. Any other control byte is
// named in `*problem` (when given). `rowAtEachReturn`, when given, receives the cursor's row as
// shown just before each carriage return.
std::vector<std::string> RenderTerminal(const std::string& bytes, std::vector<std::string>* rowAtEachReturn = nullptr,
                                        std::string* problem = nullptr);
