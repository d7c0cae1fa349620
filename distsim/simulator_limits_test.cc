// The simulator's limits are errors a caller sees, never an abort: the 65,535
// names a queued event can carry, the IDs a key can hold, and scheduling
// calls given a spread of times nothing can be drawn from. Each stops the run
// with RunError and leaves the violations alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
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

// A run is cut short only when a limit stopped it with the workload's own
// events still queued; faults and timers left past the end are not work.
TEST(SimulatorLimits, StoppedSaysWhetherALimitCutTheWorkload) {
  const struct {
    const char* name;
    std::function<void(Simulator&)> setUp;
    StopReason want;
    std::uint64_t limit;  // LimitStop::Limit when cut short
    EventKind first;      // LimitStop::First.Kind when cut short
  } rows[] = {
      {"every write ran", [](Simulator& sim) { sim.ScheduleWrites(2, 1, 3); }, StopReason::Drained, 0, EvWriteStart},
      {"event limit with writes in flight",
       [](Simulator& sim) {
         sim.ScheduleWrites(2, 1, 3);
         sim.MaxEvents = 1;
       },
       StopReason::EventLimit, 1, EvShipEntry},
      {"a write later than max time",
       [](Simulator& sim) {
         sim.ScheduleWrites(1, 1, 1);
         sim.EnqueueAt(50, EvWriteStart, "p", EventPayload{});
         sim.maxTime = 40;
       },
       StopReason::TimeLimit, 40, EvWriteStart},
      {"only a link change later than max time",
       [](Simulator& sim) {
         sim.ScheduleWrites(1, 1, 1);
         sim.EnqueueAt(50, EvLinkDown, "p", LinkPayload("p", "r1"));
         sim.maxTime = 40;
       },
       StopReason::Drained, 0, EvWriteStart},
      {"only timers and faults at the event limit",
       [](Simulator& sim) {
         sim.EnqueueAt(1, EvFlusherTick, "p", EventPayload{});
         sim.EnqueueAt(2, EvFlusherTick, "p", EventPayload{});
         sim.EnqueueAt(3, EvNodeCrash, "r2", EventPayload{});
         sim.MaxEvents = 1;
       },
       StopReason::Drained, 0, EvWriteStart},
      {"a run error", [](Simulator& sim) { sim.ScheduleWrites(3, 1, 0); }, StopReason::RunError, 0, EvWriteStart},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    Simulator sim(*cluster, 1);
    sim.jitterMax = 1;
    row.setUp(sim);
    sim.Run();
    ASSERT_TRUE(sim.Errors.empty()) << sim.ErrorString();
    EXPECT_EQ(String(sim.Stopped()), String(row.want));
    const std::optional<LimitStop> cut = sim.StoppedAtLimit();
    const bool limited = row.want == StopReason::EventLimit || row.want == StopReason::TimeLimit;
    ASSERT_EQ(cut.has_value(), limited);
    if (!limited) continue;
    EXPECT_EQ(cut->Limit, row.limit);
    EXPECT_EQ(cut->Queued, sim.queue.Len());
    EXPECT_GE(cut->WorkloadQueued, 1);
    EXPECT_LE(cut->WorkloadQueued, cut->Queued);
    EXPECT_EQ(String(cut->First.Kind), String(row.first));
  }
}

// Before its end a run is runnable, and a violation outranks any limit.
TEST(SimulatorLimits, StoppedBeforeTheEndAndAfterAViolation) {
  auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  Simulator sim(*cluster, 1);
  sim.ScheduleWrites(2, 1, 3);
  EXPECT_EQ(sim.Stopped(), StopReason::Runnable);
  EXPECT_FALSE(sim.StoppedAtLimit());
  sim.MaxEvents = 0;
  EXPECT_EQ(sim.Stopped(), StopReason::EventLimit);
  sim.Errors.push_back("found");
  EXPECT_EQ(sim.Stopped(), StopReason::Violation);
  EXPECT_FALSE(sim.StoppedAtLimit());
}

}  // namespace
}  // namespace distsim
