// Shrinking a failing run to a small counterexample with the same signature.
//
// Explorer walks shrink as draw tapes (explore/run.h): delete spans of whole
// steps, largest spans first, then lower single draws (to 0, to half, by
// one), keeping every edit whose replay still fails with the wanted
// signature in fewer steps, a shorter tape or smaller draws.
//
// Simulator runs shrink in place, as schedules (distsim/schedule.h): delete
// writes and faults (halves first, then quarters, down to single ones),
// lower each message's delays to the least, then let simultaneous events
// run in queueing order, keeping every edit that still fails with the
// wanted signature in no more events and is smaller; the seed, and with it
// the interleaving being studied, stays. Only when asked for may the knob
// shrinker look elsewhere: fewer writes, a lower fault rate, then the seeds
// after the start's (seedSearch of them per write count) for a run with
// fewer writes, fewer faults or a shorter trace and the same signature.
//
// Both take the run as a function, so tests can shrink scripted failures.
//
// Invariants:
//   (1) The result fails with the wanted signature whenever the start did,
//       and is never larger than the start: (steps, draws, sum of draws) for
//       tapes, (writes, faults, trace length) for knobs, and for schedules
//       never more events, with (inputs, events, delays, order entries)
//       smaller at every accepted edit.
//   (2) At most maxAttempts runs are made (plus one to check the start and,
//       for tapes, the step splits of accepted edits).
//
// Single-threaded; the run functions are called from the caller's thread.
#ifndef EXPLORE_SHRINK_H_
#define EXPLORE_SHRINK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/variant.h"
#include "explore/signature.h"
#include "explore/workload.h"

namespace explore {

// Runs bounded in plain sight: a shrink never takes more runs than this.
inline constexpr int kDefaultShrinkAttempts = 100000;

// ---- Explorer tapes --------------------------------------------------------

struct TapeTrial {
  bool Failed = false;
  Signature Sig;
  int StepsRun = 0;           // steps the run took, the failing one included
  std::vector<int> Consumed;  // the draws it used, normalised (explore/run.h)
};
// Replays tape for at most steps steps.
using TapeRunner = std::function<TapeTrial(const std::vector<int>& tape, int steps)>;
// The number of draws each of the first `steps` steps of tape uses.
using StepSplitter = std::function<std::vector<std::size_t>(const std::vector<int>& tape, int steps)>;

struct TapeShrink {
  bool StartFailed = false;      // false: the start does not fail as wanted; nothing was shrunk
  std::vector<int> Tape;         // the smallest failing tape found
  int Steps = 0;                 // its steps
  int StartSteps = 0;
  std::size_t StartDraws = 0;
  int Attempts = 0;              // runs made
  bool Exhausted = false;        // stopped by maxAttempts, not by a fixpoint
};
TapeShrink ShrinkTape(const std::vector<int>& tape, int steps, const Signature& want, const TapeRunner& run,
                      const StepSplitter& split, int maxAttempts = kDefaultShrinkAttempts);

// The real explorer's runner and splitter for seed (the seed labels results),
// under rules.
TapeRunner ExplorerTapeRunner(std::int64_t seed, const distsim::RunRules& rules = {});
StepSplitter ExplorerStepSplitter(std::int64_t seed, const distsim::RunRules& rules = {});

// ---- The shortest explorer walk --------------------------------------------
//
// A shrunk tape is a fixpoint of its edits, not the shortest walk: a walk of
// other steps may fail the same way sooner. The breadth-first search of
// explore/check.h settles it, from the explorer's start under the run's
// variants, up to one step fewer than the shrunk walk, stopping at the first
// failure of the signature, and bounded in distinct states and time.

// The bounds shrink uses unless told otherwise: every walk of up to 5 steps
// (484,733 distinct states, about 4 s of one core and 250 MB) fits, so a
// shrunk walk of 6 steps or fewer is proved or bettered; depth 6 alone
// holds over five million states, which would take minutes and gigabytes.
inline constexpr std::int64_t kDefaultShortestStates = 500000;
inline constexpr double kDefaultShortestSeconds = 30;

struct ShortestWalk {
  bool Found = false;
  // A walk of fewer steps that fails with the signature: the first such in
  // breadth-first order (the search runs one job), one list of draws per
  // step, when Found.
  std::vector<std::vector<int>> Draws;
  int CompleteDepth = 0;  // every walk of up to this many steps was searched
  std::string Stopped;    // the bound that ended the search early; empty when none did
  std::int64_t States = 0;
  double Seconds = 0;
};

// Searches for a walk of fewer than steps steps that fails with want under
// variants, within maxStates distinct states (0: no bound) and maxSeconds
// of wall time (0: no bound). Errors: CheckExplorer's.
std::pair<ShortestWalk, base::Error> SearchShorterWalk(const Signature& want, int steps,
                                                       const distsim::VariantSet& variants, std::int64_t maxStates,
                                                       double maxSeconds);

// ---- Simulator knobs -------------------------------------------------------

struct KnobTrial {
  bool Failed = false;
  Signature Sig;
  int Faults = 0;       // fault events (crashes, restarts, link changes) that ran
  int TraceLength = 0;  // trace entries
  int EventsRun = 0;    // events run; the violating one is the last
};
using KnobRunner = std::function<KnobTrial(const Knobs& k, std::int64_t seed)>;

// Seeds the knob shrinker tries per write count, after the start's seed:
// none unless asked for, so that a shrink keeps its seed.
inline constexpr int kDefaultSeedSearch = 0;

struct KnobShrink {
  bool StartFailed = false;
  Knobs Start, Best;
  std::int64_t StartSeed = 0, BestSeed = 0;
  KnobTrial Before, After;
  int Attempts = 0;
  bool Exhausted = false;
};
// Shrinks the knobs of w (writes, fault-rate when w takes it, max-events).
KnobShrink ShrinkKnobs(const Workload& w, const Knobs& start, std::int64_t seed, const Signature& want,
                       const KnobRunner& run, int seedSearch = kDefaultSeedSearch,
                       int maxAttempts = kDefaultShrinkAttempts);

// The real simulator's runner for w.
KnobRunner SimKnobRunner(const Workload& w);

// ---- Simulator schedules ---------------------------------------------------

struct ScheduleTrial {
  bool Failed = false;
  Signature Sig;
  int EventsRun = 0;
  distsim::SimSchedule AsRun;  // the schedule of what the run did
};
using ScheduleRunner = std::function<ScheduleTrial(const distsim::SimSchedule& s)>;

struct ScheduleShrink {
  bool StartFailed = false;
  distsim::SimSchedule Best;
  ScheduleTrial Before, After;
  int Attempts = 0;
  bool Exhausted = false;
};
ScheduleShrink ShrinkSchedule(const distsim::SimSchedule& start, const Signature& want, const ScheduleRunner& run,
                              int maxAttempts = kDefaultShrinkAttempts);

// The real simulator's runner of schedules under w and k.
ScheduleRunner SimScheduleRunner(const Workload& w, const Knobs& k);

}  // namespace explore

#endif  // EXPLORE_SHRINK_H_
