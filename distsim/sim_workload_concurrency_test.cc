// The parallel sweep against the sequential one: the same seeds visited in
// the same order with the same runs, whatever the number of threads, and
// nothing visited after the visitor says stop, also when it stops by an
// exception. Run again under ThreadSanitizer (label concurrency).
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "distsim/sim_workload.h"

namespace distsim {
namespace {

// One line per visited seed: the seed, its events and its whole trace.
std::vector<std::string> Visits(const SimWorkload& w, int seeds, int jobs, int stopAfter = -1) {
  std::vector<std::string> out;
  RunSimWorkloadSweep(
      w, DefaultSimKnobs(w), seeds,
      [&](std::int64_t seed, const Simulator& sim) {
        out.push_back(std::to_string(seed) + " " + std::to_string(sim.eventsRun) + "\n" + sim.TraceString() +
                      sim.ErrorString());
        return seed != stopAfter;
      },
      jobs);
  return out;
}

TEST(SweepConcurrencyTest, EveryThreadCountVisitsTheSameRunsInSeedOrder) {
  for (const SimWorkload* w : {&SimWorkload::CommitSafety, &SimWorkload::WithFaults, &SimWorkload::Locks}) {
    SCOPED_TRACE(w->String());
    const std::vector<std::string> sequential = Visits(*w, 60, 1);
    ASSERT_EQ(sequential.size(), 60u);
    for (const int jobs : {2, 3, 8}) {
      SCOPED_TRACE(jobs);
      EXPECT_EQ(Visits(*w, 60, jobs), sequential);
    }
  }
}

TEST(SweepConcurrencyTest, NothingAfterTheStopIsVisited) {
  for (const int jobs : {1, 2, 4}) {
    SCOPED_TRACE(jobs);
    const std::vector<std::string> visits = Visits(SimWorkload::CommitSafety, 200, jobs, 17);
    ASSERT_EQ(visits.size(), 18u);
    EXPECT_EQ(visits.back().substr(0, 3), "17 ");
    int ran = RunSimWorkloadSweep(SimWorkload::SyncAll, DefaultSimKnobs(SimWorkload::SyncAll), 100,
                                  [](std::int64_t seed, const Simulator&) { return seed < 4; }, jobs);
    EXPECT_EQ(ran, 5);
  }
}

TEST(SweepConcurrencyTest, AVisitorThatThrowsLeavesNoThreadBehind) {
  int visited = 0;
  EXPECT_THROW(RunSimWorkloadSweep(
                   SimWorkload::CommitSafety, DefaultSimKnobs(SimWorkload::CommitSafety), 300,
                   [&](std::int64_t seed, const Simulator&) -> bool {
                     ++visited;
                     if (seed == 9) throw std::runtime_error("fatal");
                     return true;
                   },
                   3),
               std::runtime_error);
  EXPECT_EQ(visited, 10);
}

TEST(SweepConcurrencyTest, NoSeedsVisitsNothing) {
  EXPECT_EQ(RunSimWorkloadSweep(SimWorkload::Locks, DefaultSimKnobs(SimWorkload::Locks), 0,
                                [](std::int64_t, const Simulator&) { return true; }, 4),
            0);
}

}  // namespace
}  // namespace distsim
