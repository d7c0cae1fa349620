// What a sweep's runs reached, beside whether they failed: the distinct
// cluster states they passed through (distsim/fingerprint.h), each node role
// crossed with each event kind, fences by reason, promotions, reorderings,
// holes in a log and ties among simultaneous events; and how the count of
// distinct states grew with the seeds run (the saturation curve), as text
// and as a self-contained HTML page.
//
// What counts:
//   - a state: the cluster after each explorer step or simulator event;
//   - role x event: the role ("primary", "replica", "down", or "none" when
//     the step names no node) of the node an event acted on, after it;
//   - a fence: a delivery refused for a reason (node_down, epoch_mismatch,
//     link_down); a simulator entry dropped on a cut link counts as
//     "dropped";
//   - a promotion: a promotion that took effect;
//   - a reordering: a write delivered on a link after a higher LSN was
//     delivered on that link;
//   - a hole: a step or event after which some node's log lacks an LSN
//     below its received LSN;
//   - a tie: a simulator event run at the same time as the event before it
//     (the explorer takes one step at a time and has none).
//
// Invariants:
//   (1) CoverRun depends only on (workload, knobs, seed), and a Coverage
//       built by adding runs in the same order is the same whatever threads
//       ran them: so is its report and its page.
//   (2) Coverage never changes a run: CoverRun runs the seed again beside
//       the run that gives its verdict, under the same knobs and rules
//       (variants, the progress check's quiet period), so it reaches what
//       that run reached.
//
// Thread-safe: CoverRun is a pure function of its inputs; a Coverage
// belongs to one thread.
#ifndef EXPLORE_COVERAGE_H_
#define EXPLORE_COVERAGE_H_

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/explorer.h"
#include "explore/workload.h"

namespace explore {

// What one run reached.
struct RunCoverage {
  std::vector<std::uint64_t> States;           // fingerprints, ascending, each once
  std::map<std::string, std::int64_t> RoleEvents;  // "primary commit_write" -> times
  std::map<std::string, std::int64_t> Fences;      // reason -> times
  std::int64_t Promotions = 0;
  std::int64_t Reorderings = 0;
  std::int64_t Holes = 0;
  std::int64_t Ties = 0;
};

// Runs seed of w with k again, noting what it reached.
RunCoverage CoverRun(const Workload& w, const Knobs& k, std::int64_t seed);

// Notes what an explorer walk reaches, as CoverRun does: give it to the walk
// as its observer, then take what it noted.
class ExplorerCoverage final : public distsim::StepObserver {
 public:
  void OnStep(const distsim::StepReport& r) override;
  // What the walk reached, its states sorted and each once.
  RunCoverage Take();

 private:
  RunCoverage c_;
  std::map<std::string, std::uint64_t> highest_;  // per link "from->to": the highest write LSN delivered
};

// What one run added to a Coverage.
struct CoverageAdded {
  std::int64_t States = 0;  // distinct states no run before it reached
  std::int64_t Keys = 0;    // role x event and fence keys no run before it reached
};

// What a sweep reached, run by run.
class Coverage {
 public:
  // Adds one run; runs must be added in the sweep's order. Returns what it
  // reached that the runs before it had not.
  CoverageAdded Add(const RunCoverage& r);

  std::int64_t Runs() const { return runs_; }
  std::int64_t DistinctStates() const { return static_cast<std::int64_t>(states_.size()); }
  // (runs added, distinct states then), after each run.
  const std::vector<std::pair<std::int64_t, std::int64_t>>& Curve() const { return curve_; }
  const RunCoverage& Totals() const { return totals_; }

  // The report's section: a few lines, no times.
  std::string Report() const;
  // A page that loads nothing (runview/coverage_page.h): the counts and the
  // saturation curve as an inline SVG drawing. title is shown at the top.
  std::string Page(const std::string& title) const;

 private:
  std::int64_t runs_ = 0;
  std::unordered_set<std::uint64_t> states_;
  std::vector<std::pair<std::int64_t, std::int64_t>> curve_;
  RunCoverage totals_;  // counts summed; States unused
};

}  // namespace explore

#endif  // EXPLORE_COVERAGE_H_
