// Adapters from the cluster model's runs to the views of view.h: a finished
// simulator run and an explorer walk. They are the only code here that knows
// the simulator's trace records and the explorer's replay; everything the
// page shows beyond the raw events is derived from the views themselves.
//
// Invariants:
//   (1) Building a view never changes the run it reads.
//   (2) An explorer view is the walk its seed makes: the adapter replays the
//       seed's draws on a fresh cluster exactly as the explorer does and
//       refuses a result whose steps the replay does not reproduce.
//
// Thread-compatible: the adapters read their arguments only.
#ifndef RUNVIEW_FROM_DISTSIM_H_
#define RUNVIEW_FROM_DISTSIM_H_

#include <utility>

#include "base/error.h"
#include "distsim/random.h"
#include "distsim/simulator.h"
#include "runview/view.h"

namespace runview {

// The view of a simulator that has run: one lane per member (in member
// order), per other node its trace names, and per lock; every trace entry
// with its outcome; the messages and intervals; the committed LSN as it rose
// (replayed from the trace's acknowledgements under the cluster's commit
// rule); and the first violation. Title and facts are left for the caller.
// REQUIRES: sim.Cluster is the cluster the run drove, as the run left it.
SimulatorView SimulatorViewFromRun(const distsim::Simulator& sim);

// The view of an explorer walk: every step of `result` with the cluster's
// state after it, rebuilt by replaying result.Seed step by step, and the
// failing step with `runError`, the error the run returned (the replay's own
// finding when runError is empty).
// Errors: "runview: replay of seed %d differs from the run at step %d: ..."
// when result was not made by RunRandomScenario(result.Seed, ...).
std::pair<ExplorerView, base::Error> ExplorerViewFromRandomRun(const distsim::RandomResult& result,
                                                               const base::Error& runError);

// As above for a walk whose draws did not come from its seed (a scripted or
// edited sequence, such as a shrunk counterexample): `draws` must give the
// same draws again, from the first.
std::pair<ExplorerView, base::Error> ExplorerViewFromRandomRun(const distsim::RandomResult& result,
                                                               const base::Error& runError,
                                                               distsim::RandomDraws& draws);

}  // namespace runview

#endif  // RUNVIEW_FROM_DISTSIM_H_
