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
// Memory: a Coverage takes at most 24 MiB, whatever the number of runs. It
// counts distinct states exactly up to kExactStates of them (a table of
// fingerprints: 16 MiB at most, and the old one beside it while it grows);
// past that it drops the table and
// counts on in a fixed-size sketch (HyperLogLog, 2^16 one-byte registers)
// fed every state from the first, whose figure is an estimate within about
// 0.8% of the true count 19 times in 20, and says so. The saturation curve
// keeps at most kCurvePoints points: one per run at first, then every
// second, fourth, ... run as the runs double.
//
// Invariants:
//   (1) CoverRun depends only on (workload, knobs, seed), and a Coverage
//       built by adding runs in the same order is the same whatever threads
//       ran them: so is its report and its page, exact or estimated (the
//       sketch's registers and sum are integers that depend only on the
//       states added, and its estimate is a function of them).
//   (2) Coverage never changes a run: a run watched for it (RunSeed with a
//       RunCoverage, CoverRun) is the run that gives its verdict, under the
//       same knobs and rules (variants, the progress check's quiet period).
//   (3) DistinctStates never decreases as runs are added, and is exact
//       while Estimated() is false.
//
// Thread-safe: CoverRun is a pure function of its inputs; a Coverage
// belongs to one thread.
#ifndef EXPLORE_COVERAGE_H_
#define EXPLORE_COVERAGE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/explorer.h"
#include "distsim/sim_workload.h"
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

// Runs seed of w with k, noting what it reached: RunSeed's run, watched.
RunCoverage CoverRun(const Workload& w, const Knobs& k, std::int64_t seed);

// A simulator workload's run of seed as RunSimulator runs it, one event at a
// time, noting in c what it reached. REQUIRES: w.Sim is set.
distsim::SimulatorRun CoverSimulator(const Workload& w, const Knobs& k, std::int64_t seed, RunCoverage& c);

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

// Distinct states counted exactly, at most: the table's 2^21 slots of 8
// bytes (16 MiB) stay at most half full.
inline constexpr std::int64_t kExactStates = std::int64_t{1} << 20;
// Points of the saturation curve kept, at most.
inline constexpr std::size_t kCurvePoints = 4096;

// A fixed-size sketch of a set of 64-bit values: HyperLogLog with 2^16
// registers, its sum of 2^-register kept in fixed point as values come, so
// that an estimate costs nothing and depends only on the set.
class StateSketch {
 public:
  StateSketch();
  // Adds v; true when a register grew (so v is surely new).
  bool Add(std::uint64_t v);
  // The estimated number of distinct values added.
  std::int64_t Estimate() const;

 private:
  static constexpr int kBits = 16;
  static constexpr int kScale = 44;  // 2^-r as 2^(kScale-r); r above kScale counts as 0
  std::vector<std::uint8_t> registers_;
  std::uint64_t sum_ = 0;  // sum over registers of 2^(kScale - register)
  std::int64_t zeros_ = 0;
};

// What a sweep reached, run by run.
class Coverage {
 public:
  // exactStates: distinct states counted exactly before the sketch takes
  // over; a guided sweep, which asks of every run whether it reached a new
  // state, passes no bound (0) and keeps every state.
  explicit Coverage(std::int64_t exactStates = kExactStates);

  // Adds one run; runs must be added in the sweep's order. Returns what it
  // reached that the runs before it had not (States estimated once
  // Estimated()).
  CoverageAdded Add(const RunCoverage& r);

  // The number of runs that will be added, when known: the point where
  // their last tenth starts is then kept, so that the report counts that
  // tenth exactly however thin the curve.
  void Expect(std::int64_t runs);

  std::int64_t Runs() const { return runs_; }
  std::int64_t DistinctStates() const { return distinct_; }
  // Whether DistinctStates is the sketch's estimate.
  bool Estimated() const { return estimated_; }
  // (runs added, distinct states then): after each run while there are at
  // most kCurvePoints runs; then after every stride-th run (a power of two)
  // and the last.
  std::vector<std::pair<std::int64_t, std::int64_t>> Curve() const;
  const RunCoverage& Totals() const { return totals_; }

  // The report's section: a few lines, no times.
  std::string Report() const;
  // A page that loads nothing (runview/coverage_page.h): the counts and the
  // saturation curve as an inline SVG drawing. title is shown at the top.
  std::string Page(const std::string& title) const;

 private:
  // Inserts fp into the exact table; true when it was new.
  bool insertExact(std::uint64_t fp);

  std::int64_t exactStates_;
  std::int64_t runs_ = 0;
  std::int64_t distinct_ = 0;
  bool estimated_ = false;
  std::vector<std::uint64_t> table_;  // open addressing; 0 marks a free slot (fingerprint 0 is kept as 1)
  bool zeroSeen_ = false;             // whether fingerprint 0 was added, apart from 1
  StateSketch sketch_;
  std::int64_t stride_ = 1;
  std::vector<std::pair<std::int64_t, std::int64_t>> curve_;  // at runs that are multiples of stride_
  std::pair<std::int64_t, std::int64_t> last_{0, 0};
  std::int64_t mark_ = -1;                            // runs before the expected last tenth
  std::pair<std::int64_t, std::int64_t> markPoint_{-1, 0};  // the point at mark_, once reached
  RunCoverage totals_;  // counts summed; States unused
};

}  // namespace explore

#endif  // EXPLORE_COVERAGE_H_
