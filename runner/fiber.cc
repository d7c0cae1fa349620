// Fibers: stacks carved from reserved address space, a context switch of our
// own (x86-64; ucontext elsewhere), and the thread pool that runs them.
//
// Why not swapcontext everywhere: it makes a system call per switch (the
// signal mask), and AddressSanitizer intercepts it with a warning on stderr
// that would end up in reports.
#include "runner/fiber.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__x86_64__) && !defined(RUNNER_FIBER_UCONTEXT)
#define RUNNER_FIBER_ASM 1
#else
#include <ucontext.h>
#endif

namespace runner::internal {
namespace {

#if RUNNER_FIBER_ASM
// runner_fiber_switch(save, to): pushes the callee-saved registers and the
// floating-point control words, stores the stack pointer in *save, loads `to`
// and pops the same from there. A new stack is laid out so that the final
// `ret` enters runner_fiber_start with the entry in r13 and its argument in
// r12.
extern "C" void runner_fiber_switch(void** save, void* to);
extern "C" void runner_fiber_start();
asm(R"(
.text
.globl runner_fiber_switch
.type runner_fiber_switch,@function
.align 16
runner_fiber_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw 12(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr 8(%rsp)
  fldcw 12(%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
.size runner_fiber_switch,.-runner_fiber_switch

.globl runner_fiber_start
.type runner_fiber_start,@function
.align 16
runner_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
.size runner_fiber_start,.-runner_fiber_start
.section .note.GNU-stack,"",@progbits
.text
)");
#endif

// The C++ runtime's per-thread exception state (Itanium ABI), carried by the
// fiber that made it.
struct EhGlobals {
  void* caught;
  unsigned int uncaught;
};
EhGlobals* ThreadEh() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

// Copies without the sanitizers' checks: a stack holds redzones and
// another fiber's history that they would report.
#if defined(__clang__)
__attribute__((no_sanitize("address", "thread")))
#else
__attribute__((no_sanitize_address, no_sanitize_thread))
#endif
void RawCopy(std::byte* to, const std::byte* from, std::size_t n) {
  // Both ends are 8-aligned: a stack pointer and a page-aligned top.
  volatile std::uint64_t* t = reinterpret_cast<std::uint64_t*>(to);
  const volatile std::uint64_t* f = reinterpret_cast<const std::uint64_t*>(from);
  for (std::size_t i = 0; i < n / 8; ++i) t[i] = f[i];
}

std::string Errno(const char* what) { return base::Sprintf("%s: %s", what, std::strerror(errno)); }

}  // namespace

// A saved execution context, and what the sanitizers need to switch to it.
struct Context {
#if RUNNER_FIBER_ASM
  void* sp = nullptr;
#else
  ucontext_t uc;
#endif
  const void* stack_lo = nullptr;  // for AddressSanitizer
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
  void* tsan = nullptr;  // ThreadSanitizer's fiber
};

namespace {

// Switches from the running context to `to`, saving it in `from`. With
// `exiting`, `from` never runs again.
void Switch(Context& from, Context& to, bool exiting) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(exiting ? nullptr : &from.fake_stack, to.stack_lo, to.stack_size);
#else
  (void)exiting;
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(to.tsan, 0);
#endif
#if RUNNER_FIBER_ASM
  runner_fiber_switch(&from.sp, to.sp);
#else
  swapcontext(&from.uc, &to.uc);
#endif
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(from.fake_stack, nullptr, nullptr);
#endif
}

}  // namespace

// Stacks: slots of guard page + stack, carved from chunks of reserved
// address space. A slot keeps its place for its fiber's whole life (pointers
// into a stack must stay valid), so a run with 100,000 paused fibers holds
// 100,000 slots, most of them parked: their pages go back to the system.
//
// Two ways to keep the guard pages, chosen once per pool:
//   - Guard regions (Linux 6.13 and later): the chunk is one read-write
//     mapping and each guard page is marked inside it, once, when its slot is
//     first carved. Taking, parking and resuming a slot then change no
//     mapping and no protection, and returning pages is a batched
//     MADV_DONTNEED, which keeps the marks. The kernel's limit on mappings is no concern: a chunk
//     stays one mapping however its slots are used.
//   - Otherwise the chunk is inaccessible and a slot in use is made
//     read-write on its own (a system call per use). Slots whose pages went
//     back are inaccessible again, so that neighbouring ones merge into one
//     mapping and the mappings stay bounded by the slots in use.
// Returning pages costs a TLB flush on every CPU the process runs on, the
// dearest step of a hand-over, so it is batched either way: parked and freed
// slots queue up and are returned kMaxPending at a time, adjacent slots in
// one call; a parked slot resumed before that just leaves the queue. A few
// freed slots keep their pages for the next fiber. Thread-safe.
class StackPool {
 public:
  StackPool(std::size_t stack_bytes, bool guard_regions) : regions_(guard_regions && kGuardInstall != 0) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    stack_ = (stack_bytes + page_ - 1) / page_ * page_;
    slot_ = stack_ + page_;
  }
  ~StackPool() {
    for (auto [base, bytes] : chunks_) munmap(base, bytes);
  }
  std::size_t stack_bytes() const { return stack_; }
  bool guard_regions() {
    std::lock_guard<std::mutex> lock(mu_);
    return regions_;
  }

  // A slot's usable stack [lo, lo + stack_bytes), mapped read-write.
  base::Error Take(std::byte** lo) {
    bool regions = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!mapped_free_.empty()) {
        *lo = mapped_free_.back();
        mapped_free_.pop_back();
        return {};
      }
      if (free_.empty()) {
        if (base::Error err = CarveLocked()) return err;
      }
      *lo = free_.back();
      free_.pop_back();
      regions = regions_;
    }
    if (!regions) {
      if (base::Error err = Map(*lo)) {
        std::lock_guard<std::mutex> lock(mu_);
        free_.push_back(*lo);
        return err;
      }
    }
    // A new fiber's first frames go at the top.
    Populate(*lo + stack_ - page_, page_);
    return {};
  }
  // Gives [from, lo + stack_bytes) its pages now, in one call, rather than
  // one fault per page as they are first written: a fiber about to run there
  // needs them anyway, and a fault costs more than its share of a call
  // (most of all under virtualisation). Only a hint: errors are ignored.
  void Populate(std::byte* from, std::size_t bytes) const {
    if (kPopulateWrite == 0) return;
    const auto offset = reinterpret_cast<std::uintptr_t>(from) % page_;
    madvise(from - offset, bytes + offset, kPopulateWrite);
  }
  // Returns a slot taken with Take.
  void Give(std::byte* lo) {
    std::lock_guard<std::mutex> lock(mu_);
    if (mapped_free_.size() < kMappedFree) {
      mapped_free_.push_back(lo);
    } else {
      QueueLocked(lo, /*then_free=*/true);
    }
  }
  // A parked slot: its pages go back to the system, the range stays its
  // fiber's. REQUIRES: its contents are saved elsewhere.
  void Release(std::byte* lo) {
    std::lock_guard<std::mutex> lock(mu_);
    QueueLocked(lo, /*then_free=*/false);
  }
  // Makes a released slot usable again. True when its pages never went
  // back, so that it still holds what it held; otherwise it reads as zeros.
  bool Reclaim(std::byte* lo, base::Error* err) {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].first == lo) {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    if (!regions_) *err = Map(lo);
    return false;
  }

 private:
  static constexpr std::size_t kSlotsPerChunk = 1024;
  static constexpr std::size_t kMaxPending = 32;
  static constexpr std::size_t kMappedFree = 64;
  // MADV_GUARD_INSTALL and MADV_POPULATE_WRITE, which older headers do not
  // name: their values where the kernel's generic numbering holds, and 0
  // (not used) elsewhere.
#if defined(MADV_GUARD_INSTALL)
  static constexpr int kGuardInstall = MADV_GUARD_INSTALL;
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__riscv)
  static constexpr int kGuardInstall = 102;
#else
  static constexpr int kGuardInstall = 0;
#endif
#if defined(MADV_POPULATE_WRITE)
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__riscv)
  static constexpr int kPopulateWrite = 23;
#else
  static constexpr int kPopulateWrite = 0;
#endif

  // Adds one new slot to free_, reserving a chunk first if none is left.
  base::Error CarveLocked() {
    bool guarded = false;  // the probe below guarded the slot already
    if (next_ == end_) {
      const std::size_t bytes = slot_ * kSlotsPerChunk;
      void* base = mmap(nullptr, bytes, regions_ ? PROT_READ | PROT_WRITE : PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) return base::Error::New(Errno("reserving fiber stacks"));
      chunks_.emplace_back(base, bytes);
      next_ = static_cast<std::byte*>(base);
      end_ = next_ + bytes;
      if (regions_ && chunks_.size() == 1) {
        // The first guard tells whether the kernel has guard regions; without
        // them this pool keeps its guards by protection, from its first slot.
        guarded = madvise(next_, page_, kGuardInstall) == 0;
        if (!guarded) {
          regions_ = false;
          if (mprotect(base, bytes, PROT_NONE) != 0) return base::Error::New(Errno("reserving fiber stacks"));
        }
      }
    }
    if (regions_ && !guarded && madvise(next_, page_, kGuardInstall) != 0) {
      return base::Error::New(Errno("guarding a fiber stack"));
    }
    free_.push_back(next_ + page_);  // the slot's first page stays a guard
    next_ += slot_;
    return {};
  }
  base::Error Map(std::byte* lo) {
    if (mprotect(lo, stack_, PROT_READ | PROT_WRITE) != 0) return base::Error::New(Errno("mapping a fiber stack"));
    return {};
  }
  void QueueLocked(std::byte* lo, bool then_free) {
    pending_.emplace_back(lo, then_free);
    if (pending_.size() < kMaxPending) return;
    std::sort(pending_.begin(), pending_.end());
    for (std::size_t i = 0; i < pending_.size();) {
      std::size_t j = i + 1;
      while (j < pending_.size() && pending_[j].first == pending_[j - 1].first + slot_) ++j;
      Drop(pending_[i].first, static_cast<std::size_t>(pending_[j - 1].first - pending_[i].first) + stack_);
      i = j;
    }
    for (auto [slot, then_free] : pending_) {
      if (then_free) free_.push_back(slot);
    }
    pending_.clear();
  }
  // Returns the pages of [lo, lo + bytes) to the system. Between adjacent
  // slots the range covers a guard page, which stays a guard.
  void Drop(std::byte* lo, std::size_t bytes) {
    if (regions_) {
      // The mapping stays read-write; the guard marks survive.
      madvise(lo, bytes, MADV_DONTNEED);
      return;
    }
    // A fresh inaccessible mapping drops the pages.
    void* got = mmap(lo, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (got == MAP_FAILED) {
      // The range stays mapped and keeps its pages: wasteful, not wrong.
      madvise(lo, bytes, MADV_DONTNEED);
    }
  }
  std::size_t page_ = 4096;
  std::size_t stack_ = 0;
  std::size_t slot_ = 0;
  std::mutex mu_;  // guards everything below
  bool regions_;   // guard regions in use; decided by the first slot carved
  std::vector<std::pair<void*, std::size_t>> chunks_;
  std::vector<std::byte*> free_;         // pages returned; last freed first
  std::vector<std::byte*> mapped_free_;  // pages kept, for the next fiber
  std::vector<std::pair<std::byte*, bool>> pending_;  // to return; bool: free after
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

class Fiber {
 public:
  enum class Then { kSuspend, kExit };

  Context ctx;
  std::byte* lo = nullptr;  // the stack: [lo, lo + size)
  std::size_t size = 0;
  std::function<Handoff()> body;
  void* owner = nullptr;
  bool parked = false;
  bool warm = false;                // suspended and counted in Scheduler::warm_
  std::vector<std::byte> saved;     // a parked stack's used bytes
  EhGlobals eh{nullptr, 0};
  std::list<Fiber>::iterator self;  // in Scheduler::fibers_
  // Set by the fiber just before it switches to its thread's home.
  Then then = Then::kSuspend;
  Fiber* next = nullptr;
  bool lends_stack = false;  // suspended with its stack lent to `next`: never parked
  // True from the moment the fiber lets go of its lock until its thread's
  // home has saved (and maybe parked) it: whoever took it from under that
  // lock waits for this before switching to it.
  std::atomic<bool> switching{false};
  bool* main_done = nullptr;  // RunMain's flag, set when this fiber ends
};

// A thread's own context, to which its fibers switch back.
struct Scheduler::Home {
  Context ctx;
  Fiber* current = nullptr;
};

namespace {

thread_local Scheduler::Home* t_home = nullptr;

// Where a new fiber starts, on its own stack. Never returns.
void FiberMain(Fiber* fiber);
extern "C" void RunnerFiberEntry(void* arg) { FiberMain(static_cast<Fiber*>(arg)); }

#if !RUNNER_FIBER_ASM
void UcontextEntry(unsigned hi, unsigned lo) {
  auto bits = (static_cast<std::uintptr_t>(hi) << 32) | static_cast<std::uintptr_t>(lo);
  FiberMain(reinterpret_cast<Fiber*>(bits));
}
#endif

void Prepare(Fiber* fiber) {
  fiber->ctx.stack_lo = fiber->lo;
  fiber->ctx.stack_size = fiber->size;
#if RUNNER_FIBER_ASM
  // The frame runner_fiber_switch pops: control words, r15, r14, r13 (entry),
  // r12 (argument), rbx, rbp (0 ends frame-pointer walks), return address.
  auto* top = reinterpret_cast<std::uint64_t*>(fiber->lo + fiber->size);
  std::uint64_t* sp = top - 1;
  *sp = reinterpret_cast<std::uint64_t>(&runner_fiber_start);
  const std::uint64_t regs[] = {0, 0, reinterpret_cast<std::uint64_t>(fiber),
                                reinterpret_cast<std::uint64_t>(&RunnerFiberEntry), 0, 0};  // rbp .. r15
  for (std::uint64_t r : regs) *--sp = r;
  sp -= 2;
  std::uint32_t mxcsr = 0;
  std::uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  std::memcpy(reinterpret_cast<std::byte*>(sp) + 8, &mxcsr, 4);
  std::memcpy(reinterpret_cast<std::byte*>(sp) + 12, &fpucw, 2);
  fiber->ctx.sp = sp;
#else
  getcontext(&fiber->ctx.uc);
  fiber->ctx.uc.uc_stack.ss_sp = fiber->lo;
  fiber->ctx.uc.uc_stack.ss_size = fiber->size;
  fiber->ctx.uc.uc_link = nullptr;
  auto bits = reinterpret_cast<std::uintptr_t>(fiber);
  makecontext(&fiber->ctx.uc, reinterpret_cast<void (*)()>(&UcontextEntry), 2, static_cast<unsigned>(bits >> 32),
              static_cast<unsigned>(bits & 0xffffffffu));
#endif
}

// The lowest address of a suspended fiber's stack that holds data.
const std::byte* StackInUse(Fiber* fiber) {
#if RUNNER_FIBER_ASM
  return static_cast<const std::byte*>(fiber->ctx.sp);
#else
  (void)fiber;
  return nullptr;  // unknown: ucontext fibers are never parked
#endif
}

void FiberMain(Fiber* fiber) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  Handoff handoff;
  {
    std::function<Handoff()> body = std::move(fiber->body);
    handoff = body();
  }
  fiber->then = Fiber::Then::kExit;
  fiber->next = handoff.next;
  if (handoff.lock.owns_lock()) handoff.lock.unlock();
  Switch(fiber->ctx, t_home->ctx, /*exiting=*/true);
  std::abort();  // an ended fiber is never resumed
}

void InitHome(Scheduler::Home& home) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    home.ctx.stack_lo = addr;
    home.ctx.stack_size = size;
    pthread_attr_destroy(&attr);
  }
#if defined(__SANITIZE_THREAD__)
  home.ctx.tsan = __tsan_get_current_fiber();
#endif
}

}  // namespace

Scheduler::Scheduler(Limits limits)
    : limits_(limits), stacks_(std::make_unique<StackPool>(limits.stack_bytes, limits.guard_regions)) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Fibers still queued run to their end first.
    if (!ready_.empty() && workers_.empty()) workers_.emplace_back([this] { Worker(); });
  }
  cv_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

Fiber* Scheduler::Current() { return t_home == nullptr ? nullptr : t_home->current; }
void* Scheduler::CurrentOwner() {
  Fiber* fiber = Current();
  return fiber == nullptr ? nullptr : fiber->owner;
}

bool Scheduler::GuardRegions() { return stacks_->guard_regions(); }

bool Scheduler::CanPark() {
#if RUNNER_FIBER_ASM
  return true;
#else
  return false;
#endif
}

std::int64_t Scheduler::WorkersStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::int64_t>(workers_.size());
}

base::Error Scheduler::Spawn(std::function<Handoff()> body, void* owner, Fiber** out) {
  std::byte* lo = nullptr;
  if (base::Error err = stacks_->Take(&lo)) return err;
#if defined(__SANITIZE_ADDRESS__)
  // An earlier fiber's frames may have left the slot's shadow poisoned.
  __asan_unpoison_memory_region(lo, stacks_->stack_bytes());
#endif
  Fiber* fiber = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fibers_.emplace_front();
    fiber = &fibers_.front();
    fiber->self = fibers_.begin();
  }
  fiber->lo = lo;
  fiber->size = stacks_->stack_bytes();
  fiber->body = std::move(body);
  fiber->owner = owner;
#if defined(__SANITIZE_THREAD__)
  fiber->ctx.tsan = __tsan_create_fiber(0);
#endif
  Prepare(fiber);
  *out = fiber;
  return {};
}

void Scheduler::Destroy(Fiber* fiber) {
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(fiber->ctx.tsan);
#endif
  stacks_->Give(fiber->lo);
  std::lock_guard<std::mutex> lock(mu_);
  fibers_.erase(fiber->self);
}

void Scheduler::Ready(Fiber* fiber) {
  std::lock_guard<std::mutex> lock(mu_);
  ready_.push_back(fiber);
  if (Current() != nullptr && ready_.size() == 1) {
    // The runner makes a fiber ready from another only on its way to
    // suspend or end, so this thread takes it next: waking another would
    // only add a thread hand-over's latency.
    return;
  }
  if (idle_ > signalled_) {
    ++signalled_;
    cv_.notify_one();
  } else if (static_cast<std::int64_t>(workers_.size()) < limits_.threads) {
    // Every thread is busy, maybe blocked in a scenario: one more may run
    // this fiber, up to the limit of what may run at once.
    workers_.emplace_back([this] { Worker(); });
  }
}

void Scheduler::Suspend(std::unique_lock<std::mutex>& lock, Fiber* next, bool lend_stack) {
  Fiber* self = Current();
  self->then = Fiber::Then::kSuspend;
  self->next = next;
  self->lends_stack = lend_stack;
  // The fiber releases its own lock (the sanitizers track locks per fiber);
  // until its home has switched out, `switching` holds off anyone who took it.
  self->switching.store(true);
  lock.unlock();
  Switch(self->ctx, t_home->ctx, /*exiting=*/false);
}

void Scheduler::Park(Fiber* fiber) {
  const std::byte* used = StackInUse(fiber);
  if (used == nullptr) return;
  const std::byte* top = fiber->lo + fiber->size;
  fiber->saved.resize(static_cast<std::size_t>(top - used));
  RawCopy(fiber->saved.data(), used, fiber->saved.size());
  stacks_->Release(fiber->lo);
  fiber->parked = true;
  parks_.fetch_add(1);
}

void Scheduler::Unpark(Fiber* fiber) {
  base::Error err;
  if (!stacks_->Reclaim(fiber->lo, &err)) {
    if (err) {
      // Without its stack the fiber cannot go on, and nothing can wait for it.
      std::fprintf(stderr, "runner: cannot resume a scenario: %s\n", err.Message().c_str());
      std::abort();
    }
    std::byte* used = fiber->lo + fiber->size - fiber->saved.size();
    stacks_->Populate(used, fiber->saved.size());
    RawCopy(used, fiber->saved.data(), fiber->saved.size());
  }
  std::vector<std::byte>().swap(fiber->saved);
  fiber->parked = false;
}

// Runs `fiber` on this thread until it switches back; returns the fiber it
// handed over to.
Fiber* Scheduler::RunOnce(Home& home, Fiber* fiber) {
  while (fiber->switching.load(std::memory_order_acquire)) std::this_thread::yield();
  if (fiber->parked) Unpark(fiber);
  if (fiber->warm) {
    fiber->warm = false;
    warm_.fetch_sub(1);
  }
  EhGlobals* eh = ThreadEh();
  *eh = fiber->eh;
  home.current = fiber;
  Switch(home.ctx, fiber->ctx, /*exiting=*/false);
  home.current = nullptr;
  fiber->eh = *eh;
  *eh = EhGlobals{nullptr, 0};

  Fiber* next = fiber->next;
  fiber->next = nullptr;
  if (fiber->then == Fiber::Then::kExit) {
    bool* main_done = fiber->main_done;
    Destroy(fiber);
    if (main_done != nullptr) {
      std::lock_guard<std::mutex> lock(mu_);
      *main_done = true;
      cv_.notify_all();
    }
  } else {
    if (!fiber->lends_stack && warm_.load() >= limits_.warm_suspended) {
      Park(fiber);
    } else {
      fiber->warm = true;
      warm_.fetch_add(1);
    }
    fiber->switching.store(false, std::memory_order_release);
  }
  return next;
}

void Scheduler::Serve(Home& home, const bool* stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (stop != nullptr ? !*stop : !(stopping_ && ready_.empty())) {
    if (ready_.empty()) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
      if (signalled_ > 0) --signalled_;
      continue;
    }
    Fiber* fiber = ready_.front();
    ready_.pop_front();
    lock.unlock();
    while (fiber != nullptr) fiber = RunOnce(home, fiber);
    lock.lock();
  }
}

void Scheduler::Worker() {
  Home home;
  InitHome(home);
  t_home = &home;
  Serve(home, nullptr);
  t_home = nullptr;
}

base::Error Scheduler::RunMain(std::function<Handoff()> body, void* owner) {
  Fiber* fiber = nullptr;
  if (base::Error err = Spawn(std::move(body), owner, &fiber)) return err;
  bool done = false;
  fiber->main_done = &done;
  Home home;
  InitHome(home);
  Home* outer = t_home;
  t_home = &home;
  Fiber* next = fiber;
  while (next != nullptr) next = RunOnce(home, next);
  Serve(home, &done);
  t_home = outer;
  return {};
}

}  // namespace runner::internal
