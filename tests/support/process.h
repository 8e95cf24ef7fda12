#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs a program (no shell) and collects what it printed. Used to run the built tool end to end
// and to make fixtures with the ffmpeg command.
struct ProcessResult {
  int exitStatus = -1;  // the status the shell would show (0..255), or 128 + signal
  bool timedOut = false;  // killed (SIGKILL) for running past its time limit
  std::string out;
  std::string err;
};

struct RunOptions {
  // > 0 lowers RLIMIT_FSIZE in the child (and ignores SIGXFSZ there), as `ulimit -f` would.
  long long fileSizeLimit = 0;
  // > 0 kills the child when it has not ended after this many seconds.
  int timeoutSeconds = 0;
  // >= 0: the child's standard output goes to this descriptor instead of being collected.
  int stdoutFd = -1;
  // >= 0: the child's standard input is this descriptor (a file the test opened) instead of
  // /dev/null, at the offset the descriptor stands at.
  int stdinFd = -1;
  // Set: the child's standard input is a pipe that is fed these bytes and then closed. A child that
  // ends or closes its input before it has taken them all is no error.
  std::optional<std::string> stdinPipeBytes;
  // Standard descriptors (0, 1, 2) that the child starts with closed, as `<&- >&- 2>&-` would
  // leave them; what it would have written there is not collected.
  std::vector<int> closedFds;
  // Not empty: the child's working directory.
  std::string workingDir;
  // Not empty: once `signalWhen` holds, these signals are sent to the child in this order, all
  // while it is stopped (SIGSTOP before them, SIGCONT after), so that none is handled before the
  // last has arrived. `signalWhen` is given the child's id and what it has written to standard
  // output so far; it is asked after every read from the child and every 10 ms in between.
  std::vector<int> signals;
  std::function<bool(pid_t pid, const std::string& out)> signalWhen;
  // > 0: the capacity of the pipe that collects the child's standard output (rounded up to a page
  // by the system). A pipe of one page keeps the child within two of its 4 KiB buffers of what
  // has been read from it: it cannot run far past the point where `signalWhen` held.
  int stdoutPipeBytes = 0;
};

// Standard input is /dev/null unless `options` says otherwise. Safe to call from several threads at
// once.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options);
ProcessResult RunProcess(const std::vector<std::string>& argv, long long fileSizeLimit = 0);

// Runs `body` in a child process (forked, not executed) whose file-size limit is `fileSizeLimit`
// bytes, SIGXFSZ ignored so that a write past it fails with EFBIG, and returns the child's exit
// status (`body`'s result, or 128 + signal) and what it wrote to standard error, through a pipe,
// which the limit does not touch. The test process keeps its own limit.
std::pair<int, std::string> RunWithFileSizeLimit(long long fileSizeLimit, const std::function<int()>& body);

// True while the process `pid` waits for input: one of its threads (the one that reads the input,
// which need not be the main one) waits in read(2), or in poll(2) or ppoll(2) before a read, as
// /proc/<pid>/task/<tid>/syscall shows it.
bool IsWaitingInRead(pid_t pid);

// True while the process `pid` has done all it can with the input it has been given: its main
// thread waits for input itself, or waits on a futex (for other threads of its own) while another
// of its threads waits for input. Sampled twice, `settleMs` apart, so that a hand-over between
// threads caught half-way does not count.
bool IsIdleForInput(pid_t pid, int settleMs = 50);

// Temporary directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);
// The names in a directory, sorted, without "." and ".."; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);

// The threads of this process, as /proc/self/task lists them. The first call starts and joins a
// thread before it counts: ThreadSanitizer's runtime starts a thread of its own along with the
// process's first one, which would otherwise count as a thread that the code under test left.
// A thread that has been joined but is still being taken down by the kernel is not counted.
int ThreadCount();

// Whether ThreadCount() comes to `count` within two seconds: for checking that threads a test
// saw joined have gone.
bool ThreadCountReturnsTo(int count);
