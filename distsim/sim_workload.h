// The simulator's seeded workloads: the runs the catalogue sweeps over many
// seeds, each a fixed recipe of cluster, scheduled writes and faults, with the
// knobs a user may turn. The catalogue's sweeps, the benchmarks and the
// exploration program all run these recipes, so a seed run with the default
// knobs gives exactly the verdict and trace the catalogue gives that seed.
//
// Invariants:
//   (1) A run is decided by (workload, seed, knobs): the same triple gives
//       the same trace, byte for byte, on any thread.
//   (2) DefaultSimKnobs(w) are the catalogue's settings for w; a knob a
//       workload does not use is ignored.
//
// Thread-safe: runs share nothing, so any number may go on in parallel;
// RunSimWorkloadSweep runs its seeds on several threads itself.
#ifndef DISTSIM_SIM_WORKLOAD_H_
#define DISTSIM_SIM_WORKLOAD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <string_view>
#include <vector>

#include "distsim/cluster.h"
#include "distsim/simulator.h"

namespace distsim {

struct SimKnobs;
class ScheduleKeeper;

// A seeded simulator recipe: the cluster it builds, the catalogue's knobs for
// it, and what it schedules. Each recipe is one object (compare by address);
// the four below are the catalogue's.
struct SimWorkload {
  std::string_view Name;     // the name users type: "commit-safety"
  std::string_view Summary;  // one line for --help
  // The cluster's nodes: the primary first, then the replicas.
  std::string_view Primary;
  std::vector<std::string_view> Replicas;
  // Queues the recipe's events (and draws what it draws) on sim.
  void (*Schedule)(Simulator& sim, const SimKnobs& knobs);
  // The catalogue's knobs (DefaultSimKnobs).
  SimKnobs (*Defaults)();

  const std::string_view& String() const { return Name; }

  // Quorum cluster p, {r1, r2}: Writes writes on blocks 0..15 over times
  // 1..30, then a crash of p at b+5 and r1 promoted at b+8, b drawn in 0..24.
  static const SimWorkload CommitSafety;
  // Quorum cluster: Writes writes at times 1, 4, 7, ... on blocks 0..7, each
  // followed by one chance of a random crash or link change in times 1..30.
  static const SimWorkload WithFaults;
  // All-replicas cluster p, {r1}: Writes writes over times 1..20; with
  // chance 1/2 the link p-r1 goes down for a drawn while.
  static const SimWorkload SyncAll;
  // Quorum cluster: threads A and B both ask for lock "mu" at time 1 and
  // give it back at time 3; no writes.
  static const SimWorkload Locks;
};

// A finished run: the simulator refers to the cluster, so both travel together.
struct SimulatorRun {
  std::unique_ptr<distsim::Cluster> cluster;
  std::unique_ptr<Simulator> sim;
  // Set when the run records or replays a schedule (distsim/schedule.h):
  // the simulator takes its choices from it.
  std::shared_ptr<ScheduleKeeper> keeper;
};

// What a user may change in a workload's recipe.
struct SimKnobs {
  CommitMode Mode;            // the cluster's commit rule
  int Writes = 0;             // writes scheduled
  std::uint64_t JitterMax = 3;  // upper bound of a message delay
  double FaultRate = 0.05;    // chance that one fault-injection call faults
  int MaxEvents = 5000;       // most events the run executes
  std::uint64_t MaxTime = 100000;  // events later than this never run
};

// The catalogue's knobs for w.
SimKnobs DefaultSimKnobs(const SimWorkload& w);

// Every recipe above, in that order; adding a recipe is adding it here.
std::span<const SimWorkload* const> SimWorkloads();
// The recipe named name, or nullptr.
const SimWorkload* FindSimWorkload(std::string_view name);

// Builds the cluster and schedules the recipe for seed, without running it.
// REQUIRES: knobs.Writes >= 0.
SimulatorRun PrepareSimWorkload(const SimWorkload& w, std::int64_t seed, const SimKnobs& knobs);
// PrepareSimWorkload, then runs it to the end.
SimulatorRun RunSimWorkload(const SimWorkload& w, std::int64_t seed, const SimKnobs& knobs);

// The seeds 0..seeds-1 of w with knobs, each finished run handed to visit in
// seed order on the calling thread; stops early when visit returns false, and
// nothing after that seed is visited. Returns the seeds visited.
//
// The runs themselves go on `jobs` threads at once (0: one per core; 1: all
// on the calling thread, one after another), on the ordered engine of
// base/parallel.h, a bounded window ahead of the visitor, so memory stays
// bounded however many seeds there are. A run's outcome does not depend on
// the thread it ran on (invariant 1), so the visits are the same for every
// jobs.
int RunSimWorkloadSweep(const SimWorkload& w, const SimKnobs& knobs, int seeds,
                        const std::function<bool(std::int64_t seed, const Simulator& sim)>& visit, int jobs = 0);

}  // namespace distsim

#endif  // DISTSIM_SIM_WORKLOAD_H_
