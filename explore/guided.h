// Coverage-guided sweeps of the explorer: a budget of runs whose first part
// walks plain seeds, as a sweep does, and whose rest walks mutated draw tapes
// of the runs that reached something new. A run enters the pool when it adds
// distinct cluster states or a role x event or fence key no run before it
// reached (explore/coverage.h); a mutated run takes a pool entry's tape,
// drawn in proportion to what the entry added, and changes a few or many of
// its draws, cuts it and lets it grow a fresh tail, or splices its start to
// the end of another entry's tape. Draws past a tape's
// end come from the generator of the run's own seed (TapeThenSeedDraws), so
// every mutated tape is a valid walk, and the draws it used replay it alone.
//
// Run i of the budget is named by the seed at position i of the seed set:
// the seed whose walk it is (plain runs) or whose generator grew its tail
// (mutated runs). So its failures read, sort and merge as a sweep's do.
//
// Invariants:
//   (1) The result depends only on (workload, knobs, seeds, prefix): the
//       mutations are drawn from the toolkit's generator seeded by the seed
//       list and the prefix, and the mutated runs go in generations of
//       kGuidedGeneration whose inputs are chosen from the pool as it stood
//       before the generation, run on any number of threads and folded in
//       input order. The same for any number of jobs.
//   (2) A plain run of seed s reaches what RunSeed and CoverRun of s give.
//   (3) Each failing run's Draws replay it exactly through ReplayExplorer:
//       the same steps and the same signature.
//   (4) The pool holds at most kGuidedPoolMax entries, so memory does not
//       grow with the budget past that.
//
// Thread-safe: GuidedSweep runs its walks on `jobs` threads; its callbacks
// run on the calling thread, in run order.
#ifndef EXPLORE_GUIDED_H_
#define EXPLORE_GUIDED_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "explore/cex.h"
#include "explore/coverage.h"
#include "explore/seeds.h"
#include "explore/sweep.h"
#include "explore/workload.h"

namespace explore {

// Mutated runs chosen at once from one state of the pool: enough to keep
// every thread busy, few enough that a find is mutated soon after.
inline constexpr std::int64_t kGuidedGeneration = 64;
// Most pool entries kept; past it a new entry takes the place of one drawn at
// random. About a megabyte of tapes per thousand entries of 60-step walks.
inline constexpr std::int64_t kGuidedPoolMax = 8192;

// The plain prefix a budget of runs gets by default: a twentieth, at least
// one. A failure met in the prefix is met at the same run as a plain sweep
// meets it, so a short prefix leaves more of the budget to find it sooner.
std::int64_t DefaultGuidedPrefix(std::int64_t budget);

struct GuidedOptions {
  std::int64_t Prefix = 0;  // runs of the seeds' own walks before any mutation; <= the budget
  int Jobs = 1;             // threads; REQUIRES: >= 1
  // Polled between runs: nonzero stops the sweep after the runs in flight.
  const std::atomic<int>* Stop = nullptr;
};

// One failing run.
struct GuidedFailure {
  std::int64_t Position = 0;  // run index: the position of Outcome.Seed in the seed set
  SeedOutcome Outcome;
  bool Mutated = false;       // false: the seed's own walk, which the seed replays
  std::vector<int> Draws;     // the draws the walk used; replays it (invariant 3)
};

struct GuidedResult {
  std::int64_t Runs = 0;     // runs made: positions [0, Runs) of the seed set
  std::int64_t Mutated = 0;  // of them, walks of mutated tapes
  std::int64_t Pool = 0;     // pool entries at the end
  std::int64_t Admitted = 0; // runs that entered the pool (some may have left it since)
  Coverage Covered{0};       // every run, in run order; every state kept: a run's new states decide the pool
  bool Interrupted = false;  // stopped by GuidedOptions::Stop before the budget's end
};

// Runs a guided sweep of the explorer with knobs k over seeds (the budget is
// seeds.size() runs), handing each failing run to onFailure in run order.
// Progress counts runs.
GuidedResult GuidedSweep(const Knobs& k, const SeedSet& seeds, const GuidedOptions& o,
                         Progress& progress, const std::function<void(GuidedFailure&)>& onFailure);

// The counterexample of a failing walk: w, k, the seed that names it, its
// signature, and its draws split per step, each step's line noted.
// Errors: "the draws of seed %d no longer fail as %s": a replay that does not
// give f's signature (a bug of the model or of the sweep, never of input).
std::pair<Counterexample, base::Error> GuidedCounterexample(const Workload& w, const Knobs& k,
                                                            const GuidedFailure& f);

}  // namespace explore

#endif  // EXPLORE_GUIDED_H_
