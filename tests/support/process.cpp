#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

ProcessResult RunProcess(const std::vector<std::string>& argv, long long fileSizeLimit) {
  RunOptions options;
  options.fileSizeLimit = fileSizeLimit;
  return RunProcess(argv, options);
}

namespace {

// Writes as much of `bytes` from `*sent` on as the non-blocking pipe `fd` takes now. False once
// there is nothing more to write: all of it is sent, or the reader has gone. The SIGPIPE that a
// write to a pipe without a reader raises is held off in this thread and taken back, so that it
// neither ends the test process nor reaches another thread.
bool FeedPipe(int fd, const std::string& bytes, std::size_t* sent) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool more = true;
  while (*sent < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + *sent, bytes.size() - *sent);
    if (n > 0) {
      *sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      break;
    } else if (errno != EINTR) {
      more = false;
      break;
    }
  }
  if (*sent == bytes.size()) more = false;
  const timespec now{0, 0};
  while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return more;
}

// The system calls a thread waits in for input: read(2), or poll(2) or ppoll(2) before a read.
bool WaitsForInput(long number) { return number == SYS_read || number == SYS_poll || number == SYS_ppoll; }

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  // Close-on-exec, so that a child started by another thread meanwhile does not hold our pipes
  // open (dup2 clears the flag on the child's own copies).
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.stdoutPipeBytes > 0 && fcntl(outPipe[1], F_SETPIPE_SZ, options.stdoutPipeBytes) < 0) {
    throw std::runtime_error("F_SETPIPE_SZ failed");
  }
  int inPipe[2] = {-1, -1};
  if (options.stdinPipeBytes && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(options.stdinPipeBytes ? inPipe[0] : options.stdinFd >= 0 ? options.stdinFd : devnull, STDIN_FILENO);
    dup2(options.stdoutFd >= 0 ? options.stdoutFd : outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    for (int fd : options.closedFds) close(fd);
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(127);
    if (options.fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  std::size_t stdinSent = 0;
  if (options.stdinPipeBytes) {
    close(inPipe[0]);
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    if (!FeedPipe(inPipe[1], *options.stdinPipeBytes, &stdinSent)) {
      close(inPipe[1]);
      inPipe[1] = -1;
    }
  }

  ProcessResult result;
  // The third entry feeds the child's standard input while that pipe is open.
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char chunk[65536];
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool signalsDue = !options.signals.empty() && options.signalWhen;
  while (open > 0) {
    if (signalsDue && options.signalWhen(pid, result.out)) {
      kill(pid, SIGSTOP);
      for (int signal : options.signals) kill(pid, signal);
      kill(pid, SIGCONT);
      signalsDue = false;
    }
    int waitMs = signalsDue ? 10 : -1;
    if (options.timeoutSeconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The child may have handed its pipes on; killing it is enough, the loop stops reading.
        kill(pid, SIGKILL);
        result.timedOut = true;
        break;
      }
      if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left);
    }
    const int ready = poll(fds, 3, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0 && !FeedPipe(fds[2].fd, *options.stdinPipeBytes, &stdinSent)) {
      close(fds[2].fd);
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitStatus = 128 + WTERMSIG(status);
  return result;
}

bool IsWaitingInRead(pid_t pid) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // The first field is the number of the system call the thread waits in, or "running".
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && WaitsForInput(number)) return true;
  }
  return false;
}

namespace {

bool IdleOnce(pid_t pid) {
  std::error_code error;
  bool mainWaitsOnFutex = false;
  bool otherWaitsForInput = false;
  const std::string mainTask = std::to_string(pid);
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + mainTask + "/task", error)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (!(in >> number)) number = -1;  // "running"
    const bool isMain = task.path().filename() == mainTask;
    if (isMain && WaitsForInput(number)) return true;
    if (isMain) mainWaitsOnFutex = number == SYS_futex;
    if (!isMain && WaitsForInput(number)) otherWaitsForInput = true;
  }
  return mainWaitsOnFutex && otherWaitsForInput;
}

}  // namespace

bool IsIdleForInput(pid_t pid, int settleMs) {
  if (!IdleOnce(pid)) return false;
  usleep(static_cast<useconds_t>(settleMs) * 1000);
  return IdleOnce(pid);
}

std::pair<int, std::string> RunWithFileSizeLimit(long long fileSizeLimit, const std::function<int()>& body) {
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return {-1, ""};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(errPipe[1], STDERR_FILENO);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(99);
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  close(errPipe[1]);
  std::string err;
  char chunk[4096];
  ssize_t n;
  while ((n = read(errPipe[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) err.append(chunk, static_cast<std::size_t>(n));
  }
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillory-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable so they can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

int TasksNow() { return static_cast<int>(ListDirectory("/proc/self/task").size()); }

}  // namespace

int ThreadCount() {
  static std::once_flag firstThread;
  std::call_once(firstThread, [] { std::thread([] {}).join(); });
  // A thread that has been joined may still be listed for a moment while the kernel finishes its
  // exit (more so on a loaded machine): the count is taken once it has held for 10 ms.
  int count = TasksNow();
  for (int steady = 0, waited = 0; steady < 10 && waited < 2000; ++waited) {
    usleep(1000);
    const int now = TasksNow();
    steady = now == count ? steady + 1 : 0;
    count = now;
  }
  return count;
}

bool ThreadCountReturnsTo(int count) {
  for (int waited = 0; waited < 2000 && TasksNow() != count; ++waited) usleep(1000);
  return ThreadCount() == count;
}
