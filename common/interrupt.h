#pragma once

#include <signal.h>

// Stop requests from outside: SIGINT (Ctrl-C), SIGTERM (kill, a service manager) and SIGHUP (the
// terminal went away). The first one is only noted, so that the run can stop at a point where its
// files can be finalised; the run then ends by that same signal, so that a shell or make sees an
// interrupt and not an ordinary failure. A second one ends the process at once, by its default
// action, the way the user expects when the first did not seem to work.

// Installs the handler for the three signals. One that the process was started with ignored (as
// nohup leaves SIGHUP, or a shell leaves SIGINT for a background job) stays ignored. Installed
// without SA_RESTART: a system call that waits (a read from a pipe that sends nothing more) then
// returns EINTR when a stop is requested, and its caller can ask InterruptSignal() whether to give
// up. Call once, before anything that may wait.
void InstallInterruptHandlers();

// 0 until a stop has been requested, then the number of the first signal that requested it. Safe
// in a signal handler, on any thread, and cheap enough to ask once per decoded buffer or after
// every interrupted system call.
int InterruptSignal();

// Ends the process by the signal that InterruptSignal() returns: its default action restored,
// unblocked and raised. Standard output is flushed first; nothing else runs (no atexit handler,
// no destructor), so the caller must have closed and finalised everything. Must only be called
// when InterruptSignal() is not 0.
[[noreturn]] void EndByInterruptSignal();

// Holds off the stop signals (SIGINT, SIGTERM, SIGHUP) in the calling thread while it lives: they
// stay pending and are handled once it is destroyed. For work that must not be cut short (moving
// a file's data), and for starting threads that inherit the mask and leave the signals to the
// thread that handles them.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};
