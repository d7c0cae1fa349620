// The ordered parallel engine: results come back in index order for any
// number of threads and any window, an early stop consumes nothing after it,
// and an exception from the consumer leaves with every worker joined.
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ForEachInOrder, ConsumesEveryResultInOrderForAnyJobsAndWindow) {
  struct Case {
    std::int64_t count;
    int jobs;
    std::int64_t window;
  };
  const Case cases[] = {{0, 2, 0}, {1, 4, 0}, {1000, 1, 0}, {1000, 2, 0}, {1000, 8, 1}, {1000, 3, 7}, {5, 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " items, " << c.jobs << " jobs, window " << c.window);
    std::vector<std::int64_t> seen;
    std::atomic<int> maxWorker{0};
    const std::int64_t done = ForEachInOrder<std::int64_t>(
        c.count, c.jobs,
        [&](std::int64_t i, int worker) {
          int m = maxWorker.load();
          while (worker > m && !maxWorker.compare_exchange_weak(m, worker)) {
          }
          if (i % 7 == 0) std::this_thread::yield();  // finish out of order
          return i * i;
        },
        [&](std::int64_t i, std::int64_t& square) {
          EXPECT_EQ(square, i * i);
          seen.push_back(i);
          return true;
        },
        c.window);
    EXPECT_EQ(done, c.count);
    ASSERT_EQ(static_cast<std::int64_t>(seen.size()), c.count);
    for (std::int64_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_LT(maxWorker.load(), std::max(c.jobs, 1));
  }
}

TEST(ForEachInOrder, StopsAtTheFirstFalseAndNeverRunsFarAhead) {
  for (int jobs : {1, 2, 4}) {
    SCOPED_TRACE(jobs);
    std::atomic<std::int64_t> produced{0};
    std::vector<std::int64_t> seen;
    const std::int64_t done = ForEachInOrder<int>(
        100000, jobs,
        [&](std::int64_t, int) {
          ++produced;
          return 0;
        },
        [&](std::int64_t i, int&) {
          seen.push_back(i);
          return i < 9;
        },
        4);
    EXPECT_EQ(done, 10);
    EXPECT_EQ(seen.back(), 9);
    // The window bounds the work done beyond the stop (plus one claim each).
    EXPECT_LE(produced.load(), 10 + 4 + 8 * jobs);
  }
}

TEST(ForEachInOrder, AnExceptionFromTheConsumerLeavesWithTheWorkersJoined) {
  std::atomic<int> running{0};
  EXPECT_THROW(ForEachInOrder<int>(
                   1000, 4,
                   [&](std::int64_t i, int) {
                     ++running;
                     --running;
                     return static_cast<int>(i);
                   },
                   [&](std::int64_t i, int&) -> bool {
                     if (i == 20) throw std::runtime_error("fatal");
                     return true;
                   }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace base
