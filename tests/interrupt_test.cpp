// Stop requests, each case in a child process of its own: the handlers and the noted signal are
// process-wide and are never taken back.
#include "common/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "support/process.h"

namespace {

struct ChildResult {
  int waitStatus = 0;
  std::string out;  // what the child wrote to standard output
};

// Runs `body` in a forked child, its standard output on a pipe, and returns how the child ended:
// by `body`'s return value, or by a signal. `whileRunning` is called with the child's id once
// (from the parent, before its output is collected).
ChildResult RunChild(const std::function<int()>& body, const std::function<void(pid_t)>& whileRunning = {}) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    _exit(body());
  }
  close(out[1]);
  if (whileRunning) whileRunning(pid);
  ChildResult r;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) r.out.append(chunk, static_cast<std::size_t>(n));
  close(out[0]);
  while (waitpid(pid, &r.waitStatus, 0) < 0 && errno == EINTR) {
  }
  return r;
}

std::string Describe(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return std::string("ended by signal ") + std::to_string(WTERMSIG(waitStatus));
  return "exited with " + std::to_string(WEXITSTATUS(waitStatus));
}

struct SignalPair {
  const char* name;
  int first;
  int second;
};

class InterruptTest : public ::testing::TestWithParam<SignalPair> {};

// The first request is only noted and the process goes on; the next one ends it at once, by that
// signal's default action, whichever of the three it is.
TEST_P(InterruptTest, FirstIsNotedSecondEndsAtOnce) {
  const SignalPair c = GetParam();
  const ChildResult r = RunChild([&] {
    InstallInterruptHandlers();
    if (InterruptSignal() != 0) return 1;
    raise(c.first);
    if (InterruptSignal() != c.first) return 2;
    raise(c.second);
    return 3;
  });
  EXPECT_TRUE(WIFSIGNALED(r.waitStatus) && WTERMSIG(r.waitStatus) == c.second) << Describe(r.waitStatus);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SignalPair{"IntThenInt", SIGINT, SIGINT},
                                           SignalPair{"TermThenHup", SIGTERM, SIGHUP},
                                           SignalPair{"HupThenInt", SIGHUP, SIGINT}),
                         [](const ::testing::TestParamInfo<SignalPair>& info) { return std::string(info.param.name); });

// After the run: the process ends by the signal that stopped it, with what it left in standard
// output's buffer written out.
TEST(Interrupt, EndsByTheFirstSignalAfterFlushing) {
  const ChildResult r = RunChild([]() -> int {
    InstallInterruptHandlers();
    raise(SIGHUP);
    std::fputs("[Progress] Processing: 12%\r", stdout);
    EndByInterruptSignal();
  });
  EXPECT_TRUE(WIFSIGNALED(r.waitStatus) && WTERMSIG(r.waitStatus) == SIGHUP) << Describe(r.waitStatus);
  EXPECT_EQ(r.out, "[Progress] Processing: 12%\r");
}

// nohup, or a shell starting a background job, leaves the signal ignored: it stays so.
TEST(Interrupt, SignalIgnoredAtStartStaysIgnored) {
  const ChildResult r = RunChild([] {
    signal(SIGHUP, SIG_IGN);
    InstallInterruptHandlers();
    raise(SIGHUP);
    if (InterruptSignal() != 0) return 1;
    raise(SIGTERM);
    return InterruptSignal() == SIGTERM ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(r.waitStatus) && WEXITSTATUS(r.waitStatus) == 0) << Describe(r.waitStatus);
}

// A read that waits for a pipe which sends nothing returns EINTR when the request arrives, instead
// of being restarted: that is what lets the reader of a stalled input give up.
TEST(Interrupt, WaitingReadIsNotRestarted) {
  const ChildResult r = RunChild(
      [] {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        InstallInterruptHandlers();
        alarm(10);  // a read that were restarted would wait for ever: SIGALRM ends it instead
        char byte;
        const ssize_t n = read(fds[0], &byte, 1);  // never sent anything: waits
        return n < 0 && errno == EINTR && InterruptSignal() == SIGTERM ? 0 : 2;
      },
      [](pid_t pid) {
        for (int waited = 0; waited < 10000 && !IsWaitingInRead(pid); ++waited) usleep(1000);
        kill(pid, SIGTERM);
      });
  EXPECT_TRUE(WIFEXITED(r.waitStatus) && WEXITSTATUS(r.waitStatus) == 0) << Describe(r.waitStatus);
}

}  // namespace
