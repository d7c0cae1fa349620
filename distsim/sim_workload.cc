// The simulator's seeded workloads. Each recipe keeps the draws of the
// catalogue run it came from, in the same order, so that seeds carry over.
#include "distsim/sim_workload.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpus.h"
#include "base/parallel.h"

namespace distsim {
namespace {

// ScheduleWrites makes two draws per write, an offset and a block, before b is drawn here. Another
// value of Writes therefore moves the crash as well for the same seed.
void scheduleCommitSafety(Simulator& sim, const SimKnobs& knobs) {
  sim.ScheduleWrites(knobs.Writes, 1, 30);
  // The crash falls among the writes or just after them, so some seeds lose
  // the primary with writes in flight and some with all of them committed.
  const auto b = static_cast<std::uint64_t>(sim.rng.Intn(25));
  // With b = 24 the crash comes at 29 and the promotion at 32, while the last possible write time
  // is 30.
  sim.ScheduleCrashAndPromote(b + 5, "r1", b + 8);
}

// Block draws and fault draws alternate on the one generator. A call that injects nothing still
// uses one draw, so moving InjectRandomFault out of the loop would change every seed's run.
void scheduleWithFaults(Simulator& sim, const SimKnobs& knobs) {
  for (int i = 0; i < knobs.Writes; ++i) {
    EventPayload write;
    write.Write.Block = static_cast<std::uint64_t>(sim.rng.Intn(8));
    // The default 15 writes start at 1, 4, 7 and so on up to 43, so the last ones come after the
    // span faults can land on.
    sim.EnqueueAt(3 * static_cast<std::uint64_t>(i) + 1, EvWriteStart, "p", write);
    // The clock still stands at 0, so every fault lands on times 1..30.
    sim.InjectRandomFault();
  }
}

void scheduleSyncAll(Simulator& sim, const SimKnobs& knobs) {
  sim.ScheduleWrites(knobs.Writes, 1, 20);
  // Half the seeds cut the only replica for a while.
  if (sim.rng.Float64() < 0.5) {
    // The cut starts at 1..15 and lasts up + 3 time units, so 3..12. For down = 14 and up = 9 the
    // link goes down at 15 and returns at 27.
    const auto down = static_cast<std::uint64_t>(sim.rng.Intn(15));
    sim.EnqueueAt(down + 1, EvLinkDown, "p", LinkPayload("p", "r1"));
    const auto up = static_cast<std::uint64_t>(sim.rng.Intn(10));
    sim.EnqueueAt(down + up + 4, EvLinkUp, "p", LinkPayload("p", "r1"));
  }
}

// Step draws the order within each time. If A acquires first and B's release runs before A's, B's
// is rejected; A's release then grants B the lock, and B still holds it when the queue is empty.
void scheduleLocks(Simulator& sim, const SimKnobs&) {
  sim.EnqueueAt(1, EvLockAcquire, "p", LockPayload("mu", "A"));
  sim.EnqueueAt(1, EvLockAcquire, "p", LockPayload("mu", "B"));
  sim.EnqueueAt(3, EvLockRelease, "p", LockPayload("mu", "A"));
  sim.EnqueueAt(3, EvLockRelease, "p", LockPayload("mu", "B"));
}

SimKnobs commitSafetyKnobs() {
  SimKnobs k{.Mode = CommitMode::SyncQuorum};
  k.Writes = 20;
  k.MaxEvents = 2000;
  return k;
}

// Fifteen calls at a rate of 0.08 give about 1.2 faults a run, less the link changes dropped
// because both ends were drawn alike.
SimKnobs withFaultsKnobs() {
  SimKnobs k{.Mode = CommitMode::SyncQuorum};
  k.Writes = 15;
  k.JitterMax = 5;
  k.FaultRate = 0.08;
  k.MaxEvents = 1500;
  return k;
}

SimKnobs syncAllKnobs() {
  SimKnobs k{.Mode = CommitMode::SyncAll};
  k.Writes = 10;
  k.MaxEvents = 1000;
  return k;
}

SimKnobs locksKnobs() { return SimKnobs{.Mode = CommitMode::SyncQuorum}; }

}  // namespace

// The initialisers are positional, and the first three fields are all string_view, so swapping
// them would still compile.
const SimWorkload SimWorkload::CommitSafety{
    "commit-safety",      "writes over times 1..30, then the primary crashes and r1 is promoted",
    "p",                  {"r1", "r2"},
    scheduleCommitSafety, commitSafetyKnobs};
const SimWorkload SimWorkload::WithFaults{
    "with-faults",      "writes every 3 time units, each followed by a chance of a crash or link change",
    "p",                {"r1", "r2"},
    scheduleWithFaults, withFaultsKnobs};
const SimWorkload SimWorkload::SyncAll{
    "sync-all",      "all-replicas cluster p, {r1}; half the seeds cut the link for a while",
    "p",             {"r1"},
    scheduleSyncAll, syncAllKnobs};
const SimWorkload SimWorkload::Locks{
    "locks",       "threads A and B contend for lock \"mu\"",
    "p",           {"r1", "r2"},
    scheduleLocks, locksKnobs};

SimKnobs DefaultSimKnobs(const SimWorkload& w) { return w.Defaults(); }

std::span<const SimWorkload* const> SimWorkloads() {
  // The array is static because the returned span only points into it.
  static constexpr const SimWorkload* kAll[] = {&SimWorkload::CommitSafety, &SimWorkload::WithFaults,
                                                &SimWorkload::SyncAll, &SimWorkload::Locks};
  return kAll;
}

// The match is exact, case included.
const SimWorkload* FindSimWorkload(std::string_view name) {
  for (const SimWorkload* w : SimWorkloads()) {
    if (w->Name == name) return w;
  }
  return nullptr;
}

// The simulator keeps a pointer to the cluster, so the cluster is built first; it lives on the
// heap, so its address holds when run is moved out.
SimulatorRun PrepareSimWorkload(const SimWorkload& w, std::int64_t seed, const SimKnobs& knobs) {
  SimulatorRun run;
  run.cluster = NewCluster(knobs.Mode, std::string(w.Primary),
                           std::vector<std::string>(w.Replicas.begin(), w.Replicas.end()));
  run.sim = std::make_unique<Simulator>(*run.cluster, seed);
  Simulator& sim = *run.sim;
  // The knobs go in before Schedule, since InjectRandomFault reads FaultRate while the recipe is
  // still being queued.
  sim.jitterMax = knobs.JitterMax;
  sim.FaultRate = knobs.FaultRate;
  sim.MaxEvents = knobs.MaxEvents;
  sim.maxTime = knobs.MaxTime;
  w.Schedule(sim, knobs);
  return run;
}

SimulatorRun RunSimWorkload(const SimWorkload& w, std::int64_t seed, const SimKnobs& knobs) {
  SimulatorRun run = PrepareSimWorkload(w, seed, knobs);
  run.sim->Run();
  return run;
}

int RunSimWorkloadSweep(const SimWorkload& w, const SimKnobs& knobs, int seeds,
                        const std::function<bool(std::int64_t seed, const Simulator& sim)>& visit, int jobs) {
  if (jobs <= 0) jobs = base::UsableCpus();
  // The first lambda may run on several threads at once. It only reads w and knobs, and each call
  // builds its own cluster and simulator.
  return static_cast<int>(base::ForEachInOrder<std::unique_ptr<SimulatorRun>>(
      seeds, jobs,
      [&](std::int64_t seed, int) { return std::make_unique<SimulatorRun>(RunSimWorkload(w, seed, knobs)); },
      [&](std::int64_t seed, std::unique_ptr<SimulatorRun>& run) { return visit(seed, *run->sim); }));
}

}  // namespace distsim
