// The simulator's limits are errors a caller sees, never an abort: the 65,535
// names a queued event can carry, the IDs a key can hold, and scheduling
// calls given a spread of times nothing can be drawn from. Each stops the run
// with RunError and leaves the violations alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "distsim/cluster.h"
#include "distsim/simulator.h"

namespace distsim {
namespace {

TEST(SimulatorLimits, AreErrorsThatStopTheRun) {
  const struct {
    const char* name;
    std::function<void(Simulator&)> reach;
    const char* error;
  } rows[] = {
      {"names",
       [](Simulator& sim) {
         for (int i = 0; i < 70000; ++i) sim.EnqueueAt(1, EvNodeCrash, "n" + std::to_string(i), EventPayload{});
       },
       "distsim: more than 65535 names in one simulator"},
      {"event ids",
       [](Simulator& sim) {
         sim.nextID = (std::uint64_t{1} << 40) - 1;
         sim.ScheduleWrites(1, 1, 5);
       },
       "distsim: more than 2^40 events queued in one simulator"},
      {"writes over no time", [](Simulator& sim) { sim.ScheduleWrites(3, 1, 0); },
       "distsim: ScheduleWrites: spread 0 outside 1 to 2^63-1"},
      {"writes over too long a time", [](Simulator& sim) { sim.ScheduleWrites(3, 1, UINT64_MAX); },
       "distsim: ScheduleWrites: spread 18446744073709551615 outside 1 to 2^63-1"},
      {"faults over no time",
       [](Simulator& sim) {
         sim.FaultRate = 1;
         sim.InjectRandomFaultWithin(0);
       },
       "distsim: InjectRandomFaultWithin: spread 0 outside 1 to 2^63-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    Simulator sim(*cluster, 1);
    sim.ScheduleWrites(2, 1, 3);  // work queued before the limit
    row.reach(sim);
    ASSERT_TRUE(sim.RunError);
    EXPECT_EQ(sim.RunError.Message(), row.error);
    EXPECT_FALSE(sim.Step());
    EXPECT_EQ(sim.eventsRun, 0);
    EXPECT_TRUE(sim.Errors.empty());
    EXPECT_TRUE(sim.Violations.empty());
  }
  // No writes asks nothing of the spread.
  auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  Simulator sim(*cluster, 1);
  sim.ScheduleWrites(0, 1, 0);
  EXPECT_FALSE(sim.RunError);
}

}  // namespace
}  // namespace distsim
