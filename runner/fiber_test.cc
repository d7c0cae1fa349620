// The fiber scheduler on its own: stacks that survive parking and moving to
// another thread, a bounded pool, exception state that travels with its
// fiber, and a guard page that stops an overflow. Parking is forced
// (warm_suspended 0) so that every suspension copies the stack out and back.
#include "runner/fiber.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace runner::internal {
namespace {

// Fibers that each wait at a gate until every one of them has arrived.
struct Gate {
  std::mutex mu;
  int arrived = 0;
  int total = 0;
  bool open = false;
  WaitSlot opener;                // the fiber that opens the gate
  std::vector<WaitSlot> waiters;  // one per fiber
  std::vector<Fiber*> to_wake;
};

TEST(Scheduler, ParkedStacksSurviveMovingBetweenThreads) {
  for (int warm : {0, 1 << 20}) {
    SCOPED_TRACE(warm == 0 ? "every suspension parks" : "suspended fibers stay warm");
    Scheduler scheduler(Scheduler::Limits{.threads = 2, .warm_suspended = warm});
    constexpr int kFibers = 300;
    Gate gate;
    gate.total = kFibers;
    gate.waiters = std::vector<WaitSlot>(kFibers);
    std::atomic<int> intact{0};
    base::Error err = scheduler.RunMain(
        [&] {
          for (int i = 0; i < kFibers; ++i) {
            Fiber* fiber = nullptr;
            base::Error spawned = scheduler.Spawn(
                [&, i] {
                  // Data and a pointer into this stack, checked after the wait.
                  char pattern[3000];
                  std::memset(pattern, 'a' + i % 26, sizeof pattern);
                  char* self = pattern;
                  std::unique_lock<std::mutex> lock(gate.mu);
                  if (++gate.arrived == gate.total) {
                    if (Fiber* opener = gate.opener.Take()) scheduler.Ready(opener);
                  }
                  gate.waiters[i].Wait(scheduler, lock, [&] { return gate.open; });
                  lock.unlock();
                  bool ok = self == pattern;
                  for (char c : pattern) ok = ok && c == 'a' + i % 26;
                  if (ok) intact.fetch_add(1);
                  return Handoff{};
                },
                nullptr, &fiber);
            if (spawned) ADD_FAILURE() << spawned.Message();
            scheduler.Ready(fiber);
          }
          std::unique_lock<std::mutex> lock(gate.mu);
          gate.opener.Wait(scheduler, lock, [&] { return gate.arrived == gate.total; });
          gate.open = true;
          for (WaitSlot& slot : gate.waiters) {
            if (Fiber* fiber = slot.Take()) gate.to_wake.push_back(fiber);
          }
          lock.unlock();
          for (Fiber* fiber : gate.to_wake) scheduler.Ready(fiber);
          return Handoff{};
        },
        nullptr);
    ASSERT_FALSE(err) << err.Message();
    // RunMain returns once its own fiber ends; the others may still be
    // finishing on the pool, and the destructor waits for the threads.
    while (intact.load() < kFibers) std::this_thread::yield();
    EXPECT_EQ(intact.load(), kFibers);
    EXPECT_LE(scheduler.WorkersStarted(), 2);
    if (warm == 0 && Scheduler::CanPark()) {
      EXPECT_GE(scheduler.Parks(), kFibers);
    } else {
      EXPECT_EQ(scheduler.Parks(), 0);
    }
  }
}

// A fiber that suspends inside a catch handler finds its exception again,
// even though another fiber threw and caught on the same thread meanwhile.
TEST(Scheduler, ExceptionStateTravelsWithTheFiber) {
  Scheduler scheduler(Scheduler::Limits{.threads = 1, .warm_suspended = 0});
  std::mutex mu;
  bool resumed = false;
  WaitSlot slot;
  std::string rethrown;
  int uncaught_in_other = -1;
  base::Error err = scheduler.RunMain(
      [&] {
        Fiber* other = nullptr;
        base::Error spawned = scheduler.Spawn(
            [&] {
              try {
                throw std::runtime_error("other's");
              } catch (const std::exception&) {
                uncaught_in_other = std::uncaught_exceptions();
              }
              std::lock_guard<std::mutex> lock(mu);
              resumed = true;
              return Handoff{std::unique_lock<std::mutex>(), slot.Take()};
            },
            nullptr, &other);
        if (spawned) ADD_FAILURE() << spawned.Message();
        try {
          throw std::runtime_error("mine");
        } catch (const std::exception&) {
          {
            std::unique_lock<std::mutex> lock(mu);
            slot.Wait(scheduler, lock, [&] { return resumed; }, other);
          }
          try {
            throw;
          } catch (const std::exception& again) {
            rethrown = again.what();
          }
        }
        return Handoff{};
      },
      nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rethrown, "mine");
  EXPECT_EQ(uncaught_in_other, 0);
}

// A fiber that hands its thread to another and waits for it (a scenario
// running a sequential sub-scenario) lends it its stack: the other reads and
// writes the waiter's locals through references. Each waiter must stay warm
// however many fibers are suspended (parking forced here, and a chain long
// enough that pages queued for release are really returned), in both ways of
// guarding stacks.
struct Chain {
  Scheduler* scheduler;
  std::mutex mu;
  std::vector<int*> locals;  // one per level, into that level's stack
  int sum = 0;               // what the innermost level read through them
  // The hand-back bookkeeping lives here, off the stacks, so that a broken
  // stack shows as wrong numbers rather than a lost wake-up.
  struct Level {
    bool done = false;
    WaitSlot slot;
  };
  std::vector<std::unique_ptr<Level>> levels;
};

Handoff ChainLevel(Chain& chain, int depth) {
  int local = depth;  // read and changed by the innermost level
  std::unique_lock<std::mutex> lock(chain.mu);
  chain.locals.push_back(&local);
  if (depth == 0) {
    for (int* p : chain.locals) {
      chain.sum += *p;
      ++*p;
    }
    return Handoff{};
  }
  Chain::Level& level = *chain.levels.emplace_back(std::make_unique<Chain::Level>());
  Fiber* next = nullptr;
  lock.unlock();
  base::Error err = chain.scheduler->Spawn(
      [&chain, &level, depth] {
        Handoff inner = ChainLevel(chain, depth - 1);
        if (inner.lock.owns_lock()) inner.lock.unlock();
        std::unique_lock<std::mutex> lock(chain.mu);
        level.done = true;
        return Handoff{std::move(lock), level.slot.Take()};
      },
      nullptr, &next);
  if (err) ADD_FAILURE() << err.Message();
  lock.lock();
  level.slot.Wait(*chain.scheduler, lock, [&] { return level.done; }, next, /*lend_stack=*/true);
  EXPECT_EQ(local, depth + 1) << "level " << depth;
  return Handoff{};
}

TEST(Scheduler, AFiberWaitingForTheOneItHandedOverToKeepsItsStack) {
  for (const bool regions : {true, false}) {
    SCOPED_TRACE(regions ? "guard regions" : "guards by protection");
    Scheduler scheduler(Scheduler::Limits{.threads = 1, .warm_suspended = 0, .guard_regions = regions});
    constexpr int kLevels = 100;
    Chain chain;
    chain.scheduler = &scheduler;
    base::Error err = scheduler.RunMain([&] { return ChainLevel(chain, kLevels); }, nullptr);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(chain.sum, kLevels * (kLevels + 1) / 2);
    // Guard regions are used when asked for and the kernel has them (6.13
    // and later); never when not asked for.
    if (!regions) {
      EXPECT_FALSE(scheduler.GuardRegions());
    }
  }
}

int Deep(int n) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  return n == 0 ? frame[0] : Deep(n - 1) + frame[0];
}

// The guard must also hold on a stack whose slot was used, whose pages went
// back to the system and which another fiber then took: 200 fibers end
// together (64 slots keep their pages, the rest return them), 64 more take
// the slots that kept theirs, and the next one, on a returned slot,
// overflows. In both ways of guarding stacks.
TEST(SchedulerDeathTest, GuardPageHoldsOnAStackWhosePagesWentBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool regions : {true, false}) {
    SCOPED_TRACE(regions ? "guard regions" : "guards by protection");
    EXPECT_DEATH(
        {
          Scheduler scheduler(Scheduler::Limits{.threads = 1, .guard_regions = regions});
          std::mutex mu;
          int ended = 0;
          WaitSlot all_ended;
          base::Error err = scheduler.RunMain(
              [&] {
                constexpr int kEnding = 200;
                std::vector<Fiber*> fibers(kEnding);
                for (Fiber*& fiber : fibers) {
                  (void)scheduler.Spawn(
                      [&] {
                        std::unique_lock<std::mutex> lock(mu);
                        ++ended;
                        return Handoff{std::move(lock), ended == kEnding ? all_ended.Take() : nullptr};
                      },
                      nullptr, &fiber);
                }
                for (Fiber* fiber : fibers) scheduler.Ready(fiber);
                {
                  std::unique_lock<std::mutex> lock(mu);
                  all_ended.Wait(scheduler, lock, [&] { return ended == kEnding; });
                }
                Fiber* idle = nullptr;
                for (int i = 0; i < 64; ++i) (void)scheduler.Spawn([] { return Handoff{}; }, nullptr, &idle);
                Fiber* deep = nullptr;
                (void)scheduler.Spawn(
                    [] {
                      // Half a stack past the end: without the guard this
                      // would end inside the neighbouring slot, unnoticed.
                      Deep(static_cast<int>(Scheduler::kDefaultStackBytes * 3 / 2 / 1024));
                      std::_Exit(0);  // survived: not the death expected
                      return Handoff{};
                    },
                    nullptr, &deep);
                std::unique_lock<std::mutex> lock(mu);
                WaitSlot never;
                never.Wait(scheduler, lock, [] { return false; }, deep);
                return Handoff{};
              },
              nullptr);
          (void)err;
        },
        "");
  }
}

TEST(SchedulerDeathTest, GuardPageStopsAnOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Scheduler scheduler(Scheduler::Limits{.threads = 1});
        base::Error err = scheduler.RunMain(
            [] {
              Deep(1 << 20);  // far beyond any stack slot
              return Handoff{};
            },
            nullptr);
        (void)err;
      },
      "");
}

}  // namespace
}  // namespace runner::internal
