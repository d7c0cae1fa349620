// The simulator's seeded workloads. Each recipe keeps the draws of the
// catalogue run it came from, in the same order, so that seeds carry over.
#include "distsim/workload.h"

#include <cassert>
#include <memory>
#include <utility>

namespace distsim {
namespace {

void scheduleCommitSafety(Simulator& sim, const SimKnobs& knobs) {
  sim.ScheduleWrites(knobs.Writes, 1, 30);
  // The crash falls among the writes or just after them, so some seeds lose
  // the primary with writes in flight and some with all of them committed.
  const auto b = static_cast<std::uint64_t>(sim.rng.Intn(25));
  sim.ScheduleCrashAndPromote(b + 5, "r1", b + 8);
}

void scheduleWithFaults(Simulator& sim, const SimKnobs& knobs) {
  for (int i = 0; i < knobs.Writes; ++i) {
    EventPayload write;
    write.Write.Block = static_cast<std::uint64_t>(sim.rng.Intn(8));
    sim.EnqueueAt(3 * static_cast<std::uint64_t>(i) + 1, EvWriteStart, "p", write);
    // The clock still stands at 0, so every fault lands on times 1..30.
    sim.InjectRandomFault();
  }
}

void scheduleSyncAll(Simulator& sim, const SimKnobs& knobs) {
  sim.ScheduleWrites(knobs.Writes, 1, 20);
  // Half the seeds cut the only replica for a while.
  if (sim.rng.Float64() < 0.5) {
    const auto down = static_cast<std::uint64_t>(sim.rng.Intn(15));
    sim.EnqueueAt(down + 1, EvLinkDown, "p", LinkPayload("p", "r1"));
    const auto up = static_cast<std::uint64_t>(sim.rng.Intn(10));
    sim.EnqueueAt(down + up + 4, EvLinkUp, "p", LinkPayload("p", "r1"));
  }
}

void scheduleLocks(Simulator& sim, const SimKnobs&) {
  sim.EnqueueAt(1, EvLockAcquire, "p", LockPayload("mu", "A"));
  sim.EnqueueAt(1, EvLockAcquire, "p", LockPayload("mu", "B"));
  sim.EnqueueAt(3, EvLockRelease, "p", LockPayload("mu", "A"));
  sim.EnqueueAt(3, EvLockRelease, "p", LockPayload("mu", "B"));
}

}  // namespace

SimKnobs DefaultSimKnobs(const SimWorkload& w) {
  SimKnobs k{.Mode = CommitMode::SyncQuorum};
  if (w == SimWorkload::CommitSafety) {
    k.Writes = 20;
    k.MaxEvents = 2000;
  } else if (w == SimWorkload::WithFaults) {
    k.Writes = 15;
    k.JitterMax = 5;
    k.FaultRate = 0.08;
    k.MaxEvents = 1500;
  } else if (w == SimWorkload::SyncAll) {
    k.Mode = CommitMode::SyncAll;
    k.Writes = 10;
    k.MaxEvents = 1000;
  } else {
    assert(w == SimWorkload::Locks);
  }
  return k;
}

SimulatorRun RunSimWorkload(const SimWorkload& w, std::int64_t seed, const SimKnobs& knobs) {
  SimulatorRun run;
  if (w == SimWorkload::SyncAll) {
    run.cluster = NewCluster(knobs.Mode, "p", {"r1"});
  } else {
    run.cluster = NewCluster(knobs.Mode, "p", {"r1", "r2"});
  }
  run.sim = std::make_unique<Simulator>(*run.cluster, seed);
  Simulator& sim = *run.sim;
  sim.jitterMax = knobs.JitterMax;
  sim.FaultRate = knobs.FaultRate;
  sim.MaxEvents = knobs.MaxEvents;
  sim.maxTime = knobs.MaxTime;
  if (w == SimWorkload::CommitSafety) {
    scheduleCommitSafety(sim, knobs);
  } else if (w == SimWorkload::WithFaults) {
    scheduleWithFaults(sim, knobs);
  } else if (w == SimWorkload::SyncAll) {
    scheduleSyncAll(sim, knobs);
  } else {
    assert(w == SimWorkload::Locks);
    scheduleLocks(sim, knobs);
  }
  sim.Run();
  return run;
}

int RunSimWorkloadSweep(const SimWorkload& w, const SimKnobs& knobs, int seeds,
                        const std::function<bool(std::int64_t seed, const Simulator& sim)>& visit) {
  int ran = 0;
  for (int seed = 0; seed < seeds; ++seed) {
    const SimulatorRun run = RunSimWorkload(w, seed, knobs);
    ++ran;
    if (!visit(seed, *run.sim)) break;
  }
  return ran;
}

}  // namespace distsim
