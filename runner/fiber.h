// Stackful tasks for the runner. A scenario's function runs on a fiber with a
// stack of its own, so a scenario that waits (a parallel sub-scenario for its
// parent, a scenario for a parallel slot or for its children) gives its
// thread back instead of holding it. Fibers run on a pool of threads that
// grows on demand up to a fixed limit, plus the thread that called RunMain.
//
// Invariants:
//   (1) A fiber keeps one stack slot for its whole life, so pointers into its
//       stack stay valid while it is suspended and when it resumes on another
//       thread.
//   (2) Below every stack lies an inaccessible guard page: an overflow faults
//       at once instead of writing into another fiber's stack. It stays one
//       while the stack's pages are returned and its slot reused.
//   (3) A suspended fiber is warm (its stack pages stay mapped) while fewer
//       than Limits::warm_suspended others are, or while it lends its stack
//       to the fiber it waits for; beyond that it is parked: the bytes its
//       stack uses are copied to the heap and its pages returned to the
//       system, and nothing may touch its stack until it runs again. Either
//       way it costs what its stack uses, and mappings stay bounded by the
//       warm and running fibers (the kernel limits how many a process may
//       hold).
//   (4) A suspended fiber is resumed only after it has completely switched
//       out (and been parked, if it is): whoever takes it from under the
//       lock it suspended with may make it ready at once, and the thread that
//       picks it up waits for the switch to finish.
//   (5) The exception state of the C++ runtime (caught and uncaught
//       exceptions) travels with the fiber, not with the thread.
//   (6) Context switches are annotated for AddressSanitizer and
//       ThreadSanitizer, which then see each fiber as a stack of its own.
//
// Threads: every operation is thread-safe. A WaitSlot is guarded by the
// caller's mutex.
#ifndef RUNNER_FIBER_H_
#define RUNNER_FIBER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace runner::internal {

class Fiber;
class StackPool;

// What a fiber's body returns when it ends: a lock to release as it ends and
// the fiber to run next on the same thread.
struct Handoff {
  std::unique_lock<std::mutex> lock;
  Fiber* next = nullptr;
};

class Scheduler {
 public:
  // A scenario's stack: Go grows goroutine stacks; ours are fixed, with the
  // sanitizers' larger frames allowed for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kDefaultStackBytes = std::size_t{1} << 20;
#else
  static constexpr std::size_t kDefaultStackBytes = std::size_t{256} << 10;
#endif
  struct Limits {
    std::int64_t threads = 1;  // worker threads at most, besides RunMain's caller
    std::size_t stack_bytes = kDefaultStackBytes;
    // Suspended fibers that keep their pages. A warm fiber costs the page or
    // two its stack uses; a parked one costs a copy out and, on resuming,
    // fresh pages, which is dearer than anything else a paused sub-scenario
    // does. 4,096 pages (16 MiB) keeps memory far below one thread per
    // scenario and the mappings far below the kernel's limit.
    int warm_suspended = 4096;
    // Keep guard pages as the kernel's guard regions when it has them (no
    // system call to take or resume a stack); false: always by protection.
    bool guard_regions = true;
  };

  explicit Scheduler(Limits limits);
  // REQUIRES: no fiber of this scheduler is alive.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `body` on a new fiber and lends the calling thread to every fiber
  // until that one has ended. REQUIRES: not called on a fiber.
  // Errors: its stack could not be mapped.
  base::Error RunMain(std::function<Handoff()> body, void* owner);

  // Creates a fiber that runs `body` once it is made ready or handed over;
  // `owner` is what CurrentOwner answers on it.
  // Errors: no address space or mapping left for its stack.
  base::Error Spawn(std::function<Handoff()> body, void* owner, Fiber** fiber);

  // Makes a new or suspended fiber runnable on one of the pool's threads.
  // Called on a fiber, that fiber should suspend or end soon after: when no
  // other fiber is waiting, its own thread runs this one next.
  void Ready(Fiber* fiber);

  // Suspends the calling fiber, releasing `lock`; `next` (if any) then runs
  // on this thread. It continues, without the lock, when made ready or
  // handed over. With `lend_stack` the fiber is never parked while it waits:
  // `next` (what it waits for) may use its locals. REQUIRES: on a fiber;
  // `lock` owns.
  void Suspend(std::unique_lock<std::mutex>& lock, Fiber* next, bool lend_stack = false);

  // The fiber running on the calling thread, or nullptr on any other thread.
  static Fiber* Current();
  // The owner given to Spawn for Current(), or nullptr.
  static void* CurrentOwner();

  // For tests and benchmarks: how many worker threads were started, and how
  // many times a fiber was parked.
  std::int64_t WorkersStarted();
  std::int64_t Parks() const { return parks_.load(); }
  // Whether suspended fibers can be parked at all: the portable (ucontext)
  // switch does not tell where a suspended stack ends, so its fibers stay
  // warm.
  static bool CanPark();
  // Whether this scheduler's stacks are guarded by guard regions (known once
  // the first fiber was spawned).
  bool GuardRegions();

  struct Home;  // a thread's own context (internal)

 private:
  void Serve(Home& home, const bool* stop);
  Fiber* RunOnce(Home& home, Fiber* fiber);
  void Worker();
  void Park(Fiber* fiber);
  void Unpark(Fiber* fiber);
  void Destroy(Fiber* fiber);

  const Limits limits_;
  std::unique_ptr<StackPool> stacks_;
  std::atomic<int> warm_{0};
  std::atomic<std::int64_t> parks_{0};

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Fiber*> ready_;
  std::list<Fiber> fibers_;  // every live fiber
  std::vector<std::thread> workers_;
  int idle_ = 0;      // threads waiting on cv_
  int signalled_ = 0; // of those, already woken for a ready fiber
  bool stopping_ = false;
};

// The one waiter for a condition guarded by a caller's mutex: a fiber parks
// while it waits, any other thread sleeps.
class WaitSlot {
 public:
  // Returns once ready() holds; `next` runs on this thread meanwhile if the
  // caller is a fiber (otherwise it is made ready). With `lend_stack`, `next`
  // is what the caller waits for and may use the caller's locals (a
  // sub-scenario run in sequence): the caller's stack then stays in place
  // (Scheduler::Suspend). REQUIRES: `lock` owns the mutex that guards this
  // slot and what ready() reads.
  template <typename Pred>
  void Wait(Scheduler& scheduler, std::unique_lock<std::mutex>& lock, Pred ready, Fiber* next = nullptr,
            bool lend_stack = false) {
    while (!ready()) {
      if (Scheduler::Current() != nullptr) {
        fiber_ = Scheduler::Current();
        scheduler.Suspend(lock, next, lend_stack);
        lock.lock();
      } else {
        if (next != nullptr) scheduler.Ready(next);
        std::condition_variable cv;
        cv_ = &cv;
        cv.wait(lock);
        cv_ = nullptr;
      }
      next = nullptr;
    }
  }
  // Wakes the waiter: a sleeping thread at once, while a waiting fiber is
  // returned for the caller to make ready or hand over. REQUIRES: the mutex
  // is held.
  Fiber* Take() {
    if (cv_ != nullptr) cv_->notify_one();
    Fiber* fiber = fiber_;
    fiber_ = nullptr;
    return fiber;
  }

 private:
  Fiber* fiber_ = nullptr;
  std::condition_variable* cv_ = nullptr;
};

}  // namespace runner::internal

#endif  // RUNNER_FIBER_H_
