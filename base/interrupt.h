// Stopping a long run cleanly when the user asks: the first SIGINT or
// SIGTERM only records the request, so the run can stop taking work, keep
// what it finished and say so; a second one ends the process at once, as a
// user pressing ^C twice expects.
//
// Invariants:
//   (1) While an InterruptScope lives, the first SIGINT or SIGTERM sets the
//       flag to the signal's number and does nothing else.
//   (2) A second SIGINT or SIGTERM removes the temporary output files of
//       base/file.h and ends the process by that signal's default action,
//       so the exit status a shell shows is 128 + the signal.
//   (3) A signal ignored when the scope begins stays ignored (a background
//       job of a plain shell must not be stopped by the terminal's ^C).
//   (4) When the scope ends, the previous handlers are back and the flag is
//       cleared.
//
// Process-wide state: the flag is the one value a signal handler can reach,
// a lock-free atomic int, written only by the handler and the scope; the
// handler calls only async-signal-safe functions (atomic operations,
// unlink, sigaction, raise). One scope at a time per process.
//
// Thread-safe: any thread may read the flag while the scope lives.
#ifndef BASE_INTERRUPT_H_
#define BASE_INTERRUPT_H_

#include <atomic>

namespace base {

class InterruptScope {
 public:
  // Installs the handlers. REQUIRES: no other scope lives (checked: a
  // nested scope aborts, as a bug of the program).
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // The signal that asked the run to stop, or 0 while none has.
  int Signal() const { return Flag().load(std::memory_order_relaxed); }
  // The flag itself, for a loop to poll: 0, or the signal's number.
  const std::atomic<int>& Flag() const;
};

}  // namespace base

#endif  // BASE_INTERRUPT_H_
