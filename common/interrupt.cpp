#include "common/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Lock-free, so that the handler may set it and any thread may read it.
std::atomic<int> requestedBy{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Which of kStopSignals carry our handler. Written before the first handler is installed and only
// read afterwards.
bool handled[kStopSignalCount] = {};

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // While the handler runs the other two wait; they arrive after it, with their default action.
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read returns EINTR
  sigaction(signal, &action, nullptr);
}

extern "C" void OnStopSignal(int signal) {
  const int savedErrno = errno;
  int none = 0;
  requestedBy.compare_exchange_strong(none, signal);
  // The next request of any of the three ends the process at once.
  for (int i = 0; i < kStopSignalCount; ++i) {
    if (handled[i]) SetAction(kStopSignals[i], SIG_DFL);
  }
  errno = savedErrno;
}

}  // namespace

void InstallInterruptHandlers() {
  for (int i = 0; i < kStopSignalCount; ++i) {
    struct sigaction current {};
    handled[i] = sigaction(kStopSignals[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
  }
  for (int i = 0; i < kStopSignalCount; ++i) {
    if (handled[i]) SetAction(kStopSignals[i], OnStopSignal);
  }
}

int InterruptSignal() { return requestedBy.load(std::memory_order_relaxed); }

void EndByInterruptSignal() {
  const int signal = InterruptSignal();
  std::fflush(stdout);
  SetAction(signal, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  // Only reached if the signal was not fatal after all (it cannot be with its default action):
  // the status a shell shows for a death by that signal.
  _exit(128 + signal);
}

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
