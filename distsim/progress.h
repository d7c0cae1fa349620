// The progress check: safety says nothing bad happens, progress that the
// cluster gets somewhere once the faults stop. After a run's own events, a
// quiet phase heals every link and restarts every stopped node, then keeps
// the cluster running for a bounded period (the explorer ticks and lets each
// replica catch up; the simulator runs its queue on). After it, every
// accepted write must be committed (or, under promote-discards, explicitly
// discarded by a new epoch), no barrier may still be waiting, and
// (explorer) every replica must have converged or been escalated to a
// rebuild. Whatever does not is a stall, with its facts.
//
// Invariants:
//   (1) The quiet phase is bounded: kQuietTicks ticks for the explorer,
//       kQuietTime time units and kQuietEvents events for the simulator.
//   (2) It starts only after the run's own events, so a seed's walk or trace
//       up to it is the one the seed has without the check; the explorer's
//       phase draws nothing, the simulator's only the tie draws of its queue.
//   (3) Off (RunRules::CheckProgress false, distsim/rules.h) nothing here runs, so runs keep
//       the catalogue's verdicts and traces.
//
// Single-threaded per run, as the models.
#ifndef DISTSIM_PROGRESS_H_
#define DISTSIM_PROGRESS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "distsim/cluster.h"
#include "distsim/invariants.h"
#include "distsim/rules.h"

namespace distsim {

class Simulator;

// The quiet period's bounds (invariant 1): long enough for every message
// the heal lets through to arrive and be answered many times over at the
// largest delays the workloads use, and for a replica to catch up on the
// longest walk's history in batches of kQuietCatchupBatch.
inline constexpr int kQuietTicks = 40;
inline constexpr int kQuietCatchupBatch = 16;
inline constexpr std::uint64_t kQuietTime = 400;
inline constexpr int kQuietEvents = 50000;

// The stalls: a write or a barrier guard a property of their own (no promise
// says every write commits); a replica, "recovery converges or escalates".
extern const Invariant kWriteStalled;    // "write lsn %d uncommitted after the quiet period"
extern const Invariant kBarrierStalled;  // "barrier lsn %d on %s still waiting after the quiet period"
extern const Invariant kNotConverged;    // "replica %s neither converged nor escalated after the quiet period"
// Whether i is one of the three: a stall, not a safety violation.
bool IsStall(const Invariant* i);

// Restores both directions of every link between members and starts every
// stopped node at the coordinator's epoch; under redrive-tail a primary it
// starts asks again for its uncommitted tail (Cluster::RedriveTail), as the
// explorer's own restart step does.
void HealCluster(Cluster& c);

// The explorer's quiet phase over c: heals it, then kQuietTicks times ticks
// and gives each lagging running replica one catch-up (CatchUpWithEscalation,
// kQuietCatchupBatch). check runs after each tick and ends the phase when it
// returns true (a safety violation).
void QuietCluster(Cluster& c, const std::function<bool()>& check);

// The explorer's stall after its quiet phase, if any: the lowest uncommitted
// write first, then the first replica (ascending) that neither converged nor
// escalated.
std::optional<Violation> ClusterStall(const Cluster& c);

// The simulator's quiet phase: queues a link-up of every pair of members
// and a restart of every stopped node one time unit after the last event,
// lets the run go on for the quiet period, and then records the first stall
// (a write uncommitted, else a barrier still waiting) in Violations and
// Errors. Nothing happens when the run already found a violation.
void RunQuietPhase(Simulator& sim);

// The facts of a barrier or replica stall, from the cluster as the run left
// it. A write stall's are each node's copy of the write (distsim/explain.h).
std::string StallFacts(const Violation& v, const Cluster& c);

}  // namespace distsim

#endif  // DISTSIM_PROGRESS_H_
