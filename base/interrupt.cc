#include "base/interrupt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"

namespace base {
namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

// The flag and the dispositions the scope replaced: the state a handler
// needs (see interrupt.h), and nothing else.
std::atomic<int> gStop{0};
std::atomic<bool> gScopeLives{false};
struct sigaction gOld[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

extern "C" void onInterrupt(int sig) {
  int none = 0;
  if (gStop.compare_exchange_strong(none, sig)) return;  // the first: a request
  // The second: stop now, leaving no temporary behind.
  RemoveTemporaryFilesNow();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs, the signal takes its default action
  // as soon as the handler returns.
  ::raise(sig);
}

}  // namespace

InterruptScope::InterruptScope() {
  if (gScopeLives.exchange(true)) {
    std::fputs("base::InterruptScope: a second scope while one lives\n", stderr);
    std::abort();
  }
  gStop.store(0);
  for (int i = 0; i < 2; ++i) {
    ::sigaction(kSignals[i], nullptr, &gOld[i]);
    if ((gOld[i].sa_flags & SA_SIGINFO) == 0 && gOld[i].sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = onInterrupt;
    sigemptyset(&act.sa_mask);
    // Interrupted system calls restart: the run polls the flag instead.
    act.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &act, nullptr);
  }
}

InterruptScope::~InterruptScope() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &gOld[i], nullptr);
  gStop.store(0);
  gScopeLives.store(false);
}

const std::atomic<int>& InterruptScope::Flag() const { return gStop; }

}  // namespace base
