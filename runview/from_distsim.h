// Adapters from the cluster model's runs to the views of view.h: a finished
// simulator run and an explorer walk. They read what the models report as
// data (trace records with their outcomes and committed LSN, violations as
// values, the explorer's step reports); everything the page shows beyond the
// raw events is derived from the views themselves.
//
// Invariants:
//   (1) Building a view never changes the run it reads.
//   (2) An explorer view shows the walk as it ran: the recorder watches the
//       run itself, step by step, and never runs the walk again.
//
// Thread-compatible: the adapters read their arguments only.
#ifndef RUNVIEW_FROM_DISTSIM_H_
#define RUNVIEW_FROM_DISTSIM_H_

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "distsim/explorer.h"
#include "distsim/simulator.h"
#include "runview/view.h"

namespace runview {

// The view of a simulator that has run: one lane per member (in member
// order), per other node its trace names, and per lock; every printed trace
// entry with its outcome; the messages and intervals; the committed LSN as it
// rose (from each record's committed LSN); and the first violation. Title and
// facts are left for the caller.
// REQUIRES: sim.Cluster is the cluster the run drove, as the run left it.
SimulatorView SimulatorViewFromRun(const distsim::Simulator& sim);

// Watches an explorer walk (RunExplorerFromDraws's observer) and builds its view:
// every step with the cluster's state after it and, when the walk went on
// into the progress check's quiet period, that period as the run left it.
class ExplorerViewRecorder final : public distsim::StepObserver {
 public:
  ExplorerViewRecorder();
  void OnStep(const distsim::StepReport& report) override;
  // The view of the walk watched, with the run's error (its text is the
  // view's error; the failing step is the last one when the run failed at
  // a step, the quiet period when it failed there).
  ExplorerView Finish(const distsim::RandomResult& result, const base::Error& runError);

 private:
  ExplorerView view_;
  std::size_t deliveries_ = 0;  // the cluster's delivery attempts up to the last step
};

// An explorer walk of `steps` steps from `draws` (seed labels it) under
// rules, run with a recorder attached: the run and its view.
struct RecordedWalk {
  std::unique_ptr<distsim::RandomResult> Result;
  base::Error Err;
  ExplorerView View;
};
RecordedWalk RecordExplorerWalk(std::int64_t seed, int steps, distsim::RandomDraws& draws,
                                const distsim::RunRules& rules = {});

}  // namespace runview

#endif  // RUNVIEW_FROM_DISTSIM_H_
