// The simulator group: the event simulator. Five fixed-seed runs (basic
// commit, crash and promotion, partition and heal, an all-replicas mode with a
// cut link, high jitter), three sweeps over hundreds of seeds, and two
// lock-contention runs. Every run checks the invariants after each event; the
// scenarios then judge the outcome and, for a failing seed, print the seed so
// that the run can be replayed.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clustercheck/catalogue.h"
#include "distsim/cluster.h"
#include "distsim/sim_workload.h"
#include "distsim/simulator.h"
#include "runner/runner.h"

namespace clustercheck {
namespace {

using distsim::Cluster;
using distsim::CommitMode;
using distsim::EventPayload;
using distsim::LinkPayload;
using distsim::LockPayload;
using distsim::NewCluster;
using distsim::NewSimulator;
using distsim::Simulator;
using distsim::SimWorkload;
using distsim::Trace;

// Found only when both texts are non-empty: an empty pattern must not make a
// check pass by accident.
bool containsStr(std::string_view s, std::string_view substr) {
  return !s.empty() && !substr.empty() && s.find(substr) != std::string_view::npos;
}

// The trace lines of the last n entries (all of them when there are fewer).
std::string lastN(const Trace& trace, int n) {
  const std::size_t count = std::min(trace.size(), static_cast<std::size_t>(n < 0 ? 0 : n));
  return trace.Lines(trace.size() - count, trace.size());
}

// "sync_quorum" with primary "p" and replicas "r1", "r2".
std::unique_ptr<Cluster> quorumCluster() { return NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"}); }

// "sync_all" with primary "p" and replica "r1".
std::unique_ptr<Cluster> pairCluster() { return NewCluster(CommitMode::SyncAll, "p", {"r1"}); }

void TestSim_BasicWriteAndCommit(runner::T& t) {
  auto c = quorumCluster();
  Simulator sim = NewSimulator(*c, 42);
  sim.ScheduleWrites(3, 1, 5);
  sim.Run();

  if (c->Coordinator.CommittedLSN == 0) {
    t.Fatalf("expected at least 1 committed write, got %d", c->Coordinator.CommittedLSN);
  }
  if (base::Error err = sim.AssertCommittedDataCorrect()) t.Fatal(err);
  if (!sim.Errors.empty()) t.Fatalf("invariant violations:\n%s", sim.ErrorString());
}

void TestSim_CrashAfterCommit_DataSurvives(runner::T& t) {
  auto c = quorumCluster();
  Simulator sim = NewSimulator(*c, 99);
  sim.ScheduleWrites(5, 1, 3);
  sim.ScheduleCrashAndPromote(20, "r1", 22);
  sim.Run();

  if (!sim.Errors.empty()) t.Fatalf("invariant violations:\n%s\nTrace:\n%s", sim.ErrorString(), sim.TraceString());
  if (base::Error err = sim.AssertCommittedDataCorrect()) t.Fatal(err);
}

void TestSim_PartitionThenHeal(runner::T& t) {
  auto c = quorumCluster();
  Simulator sim = NewSimulator(*c, 777);
  sim.ScheduleWrites(3, 1, 3);
  sim.EnqueueAt(5, distsim::EvLinkDown, "p", LinkPayload("p", "r2"));
  sim.ScheduleWrites(3, 8, 3);
  sim.EnqueueAt(15, distsim::EvLinkUp, "p", LinkPayload("p", "r2"));
  sim.ScheduleWrites(2, 18, 3);
  sim.Run();

  if (!sim.Errors.empty()) t.Fatalf("invariant violations:\n%s", sim.ErrorString());
  if (base::Error err = sim.AssertCommittedDataCorrect()) t.Fatal(err);
}

void TestSim_SyncAll_UncommittedNotVisible(runner::T& t) {
  auto c = pairCluster();
  Simulator sim = NewSimulator(*c, 123);
  sim.EnqueueAt(0, distsim::EvLinkDown, "p", LinkPayload("p", "r1"));
  sim.ScheduleWrites(3, 1, 3);
  sim.Run();

  if (c->Coordinator.CommittedLSN != 0) {
    t.Fatalf("sync_all with partitioned replica should not commit, got %d", c->Coordinator.CommittedLSN);
  }
  if (!sim.Errors.empty()) t.Fatalf("invariant violations:\n%s", sim.ErrorString());
}

void TestSim_MessageReorderingDoesNotBreakSafety(runner::T& t) {
  auto c = quorumCluster();
  Simulator sim = NewSimulator(*c, 555);
  sim.jitterMax = 8;
  sim.ScheduleWrites(10, 1, 5);
  sim.Run();

  if (!sim.Errors.empty()) t.Fatalf("invariant violations with high jitter:\n%s", sim.ErrorString());
  if (base::Error err = sim.AssertCommittedDataCorrect()) t.Fatal(err);
}

// A sweep reports every failing seed and gives up at the third.
constexpr int kMaxSweepFailures = 3;

// Runs seeds 0..seeds-1 of workload w with the catalogue's knobs, reporting
// each failing seed (with the tail of its trace when withTrace) until the
// third. Returns the number of failing seeds.
int sweepSeeds(runner::T& t, const SimWorkload& w, int seeds, bool withTrace) {
  int failures = 0;
  distsim::RunSimWorkloadSweep(w, distsim::DefaultSimKnobs(w), seeds, [&](std::int64_t seed, const Simulator& sim) {
    if (sim.Errors.empty()) return true;
    if (withTrace) {
      t.Errorf("seed %d: invariant violation:\n%s\nTrace (last 20):\n%s", seed, sim.ErrorString(), lastN(sim.trace, 20));
    } else {
      t.Errorf("seed %d: invariant violation:\n%s", seed, sim.ErrorString());
    }
    ++failures;
    return failures < kMaxSweepFailures;
  });
  if (failures >= kMaxSweepFailures) t.Fatal("too many failures, stopping");
  return failures;
}

void TestSim_Randomized_CommitSafety(runner::T& t) {
  constexpr int kSeeds = 500;
  const int failures = sweepSeeds(t, SimWorkload::CommitSafety, kSeeds, true);
  t.Logf("randomized: %d/%d seeds passed", kSeeds - failures, kSeeds);
}

void TestSim_Randomized_WithFaults(runner::T& t) {
  constexpr int kSeeds = 300;
  const int failures = sweepSeeds(t, SimWorkload::WithFaults, kSeeds, false);
  t.Logf("randomized+faults: %d/%d seeds passed", kSeeds - failures, kSeeds);
}

void TestSim_Randomized_SyncAll(runner::T& t) {
  constexpr int kSeeds = 200;
  const int failures = sweepSeeds(t, SimWorkload::SyncAll, kSeeds, false);
  t.Logf("sync_all randomized: %d/%d seeds passed", kSeeds - failures, kSeeds);
}

void TestSim_LockContention_NoDoubleHold(runner::T& t) {
  auto c = quorumCluster();
  Simulator sim = NewSimulator(*c, 42);
  sim.EnqueueAt(5, distsim::EvLockAcquire, "p", LockPayload("shipMu", "writer-1"));
  sim.EnqueueAt(5, distsim::EvLockAcquire, "p", LockPayload("shipMu", "writer-2"));
  sim.EnqueueAt(8, distsim::EvLockRelease, "p", LockPayload("shipMu", "writer-1"));
  sim.EnqueueAt(11, distsim::EvLockRelease, "p", LockPayload("shipMu", "writer-2"));
  sim.Run();

  if (!sim.Errors.empty()) t.Fatalf("lock invariant violated:\n%s\nTrace:\n%s", sim.ErrorString(), sim.TraceString());
  const std::string text = sim.TraceString();
  if (!containsStr(text, "BLOCKED")) t.Fatal("expected one thread to be BLOCKED on lock contention");
  if (!containsStr(text, "granted to")) t.Fatal("expected blocked thread to be granted after release");
}

void TestSim_LockContention_Randomized(runner::T& t) {
  std::map<std::string, int> wins;
  distsim::RunSimWorkloadSweep(SimWorkload::Locks, distsim::DefaultSimKnobs(SimWorkload::Locks), 100,
                               [&](std::int64_t seed, const Simulator& sim) {
                                 if (!sim.Errors.empty()) t.Fatalf("seed %d: %s", seed, sim.ErrorString());
                                 for (const Trace::View entry : sim.trace.Views()) {
                                   if (entry.Kind() == distsim::EvLockAcquire && containsStr(entry.Note(), "acquired")) {
                                     ++wins[entry.Thread()];
                                     break;
                                   }
                                 }
                                 return true;
                               });
  if (wins["A"] == 0 || wins["B"] == 0) {
    t.Fatalf("lock winner not randomized: A=%d B=%d", wins["A"], wins["B"]);
  }
  t.Logf("lock winner distribution: A=%d B=%d", wins["A"], wins["B"]);
}

// Names read TestSim_<Run>: a run of the event simulator. Randomized_ rows
// sweep many seeds; LockContention_ rows race two writers for a named lock.
constexpr runner::Scenario kSimulatorScenarios[] = {
    RUNNER_SCENARIO(TestSim_BasicWriteAndCommit),
    RUNNER_SCENARIO(TestSim_CrashAfterCommit_DataSurvives),
    RUNNER_SCENARIO(TestSim_PartitionThenHeal),
    RUNNER_SCENARIO(TestSim_SyncAll_UncommittedNotVisible),
    RUNNER_SCENARIO(TestSim_MessageReorderingDoesNotBreakSafety),
    RUNNER_SCENARIO(TestSim_Randomized_CommitSafety),
    RUNNER_SCENARIO(TestSim_Randomized_WithFaults),
    RUNNER_SCENARIO(TestSim_Randomized_SyncAll),
    RUNNER_SCENARIO(TestSim_LockContention_NoDoubleHold),
    RUNNER_SCENARIO(TestSim_LockContention_Randomized),
};

}  // namespace

std::span<const runner::Scenario> SimulatorScenarios() { return kSimulatorScenarios; }

}  // namespace clustercheck
