// The seeded runs a user can sweep, replay and shrink: one table of
// workloads (a Catalog), each row naming its model, its knobs and, for the
// simulator, its recipe and any invariants of its own; and one table of
// knobs. What a run of a workload does, how it is replayed and drawn and how
// it shrinks are the functions of its row's model, so the command line, the
// reports, the JSON records and the counterexample files read the rows and
// never ask which workload or model they hold. Adding a workload is adding a
// row; adding a knob is adding a row to the knob table.
//
// Invariants:
//   (1) The default catalogue's DefaultKnobs(w) are the catalogue's settings:
//       a seed run with them gets the verdict and message the catalogue
//       gives that seed.
//   (2) A knob's Format after its Parse gives back a text that parses to the
//       same value, so a knob survives JSON, counterexample files and
//       replay commands unchanged.
//   (3) RunSeed depends only on (workload, knobs, seed): the same triple gives
//       the same outcome, hash included, on any thread.
//
// Thread-safe: the tables are constant once built; runs share nothing.
#ifndef EXPLORE_WORKLOAD_H_
#define EXPLORE_WORKLOAD_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/invariants.h"
#include "distsim/progress.h"
#include "distsim/schedule.h"
#include "distsim/sim_workload.h"
#include "explore/cost.h"
#include "explore/run.h"
#include "explore/signature.h"

namespace explore {

// Every value a knob can set. Explorer runs read Steps; simulator runs Sim.
struct Knobs {
  int Steps = 60;         // explorer steps
  distsim::SimKnobs Sim;  // the simulator recipe's knobs
  distsim::RunRules Rules;  // protocol variants and the progress check; default: the catalogue's
};

struct Workload;
struct Counterexample;
struct SeedOutcome;
struct RunCoverage;

// What replay shows of one run.
struct Replayed {
  std::string Log;     // the step log or trace and the final cluster, as replay prints them
  explore::Verdict Verdict;  // what the run came to
  std::string Page;    // the run as an HTML page; empty unless asked for
  // A file the run does not fit (a hand-edited walk whose lines are not its
  // steps): the replay is refused, Log and Verdict mean nothing.
  base::Error Err;
};

// How to shrink: the limits a user sets.
struct ShrinkLimits {
  int MaxAttempts = 0;  // most runs
  int SeedSearch = 0;   // simulator: seeds after the start's to try per write count
  // Explorer: the bounds of the search for a shorter walk after the shrink
  // (explore/shrink.h): distinct states (0: no search) and seconds (0: no
  // bound).
  std::int64_t ShortestStates = 0;
  double ShortestSeconds = 0;
};

// The functions of one model: how a workload's runs go. Every workload row
// names one; the tools call these and nothing else.
struct Model {
  // The catalogue's knobs for w.
  Knobs (*Defaults)(const Workload& w);
  // Runs seed. With hash, also hashes the whole step log or trace, the
  // failure text and the final cluster state. With cover, also notes in it
  // what the run reached (explore/coverage.h), watching the same run.
  SeedOutcome (*Run)(const Workload& w, const Knobs& k, std::int64_t seed, bool hash, RunCoverage* cover);
  // Runs seed for a person: the text replay prints and, with pageTitle,
  // the page. With file, runs what the file holds instead where the model
  // takes it: the explorer's walk of its draws, the simulator's schedule.
  Replayed (*Replay)(const Workload& w, const Knobs& k, std::int64_t seed, const Counterexample* file,
                     const std::string* pageTitle);
  // Shrinks the failing run c names (workload, knobs, seed, and the
  // explorer's draws when c carries them) in place: c becomes the smallest
  // counterexample found. sizes says how much smaller.
  // Errors: "seed %d of %s passes: nothing to shrink".
  base::Error (*Shrink)(const ShrinkLimits& limits, Counterexample& c, std::string& sizes);
  // Whether a counterexample of it may carry a walk as draws.
  bool TakesDraws;
  // The name of the index a run reports: "step" or "event".
  std::string_view IndexName;
};
// The random explorer's walks and the event simulator's recipes.
extern const Model kExplorerModel;
extern const Model kSimulatorModel;

// One row of the workload table.
struct Workload {
  std::string_view Name;                    // what users type: "explorer", "commit-safety", ...
  std::string_view Summary;                 // one line for --help
  const Model* Runs = nullptr;              // how its runs go
  std::vector<std::string_view> KnobNames;  // the knobs it takes, in --help order
  const distsim::SimWorkload* Sim = nullptr;  // the simulator recipe; nullptr for the explorer
  // Invariants the workload checks besides the model's own (simulator rows
  // only), after them, after every event. They must outlive the row.
  std::vector<const distsim::CheckRow*> Checks;
};

// The simulator workload of recipe, taking the knobs named.
Workload SimulatorWorkload(const distsim::SimWorkload& recipe, std::vector<std::string_view> knobs,
                           std::vector<const distsim::CheckRow*> checks = {});

// A table of workloads.
class Catalog {
 public:
  // REQUIRES: names are unique.
  explicit Catalog(std::vector<Workload> rows) : rows_(std::move(rows)) {}
  std::span<const Workload> Workloads() const { return rows_; }
  // nullptr when there is no such row.
  const Workload* Find(std::string_view name) const;

 private:
  std::vector<Workload> rows_;
};

// The explorer and the catalogue's simulator recipes.
const Catalog& DefaultCatalog();

// One row of the knob table.
struct Knob {
  std::string_view Name;  // the flag without dashes: "jitter-max"
  std::string_view Arg;   // the value's name in --help: "N", "P", "MODE"
  std::string_view Help;
  // Sets the knob from text. Errors: "invalid --%s %q: ...".
  base::Error (*Parse)(std::string_view text, Knobs& k);
  std::string (*Format)(const Knobs& k);
  // An opt-in knob (a protocol variant, an extra check) is written into
  // files, records and commands only when it is set, so that runs without
  // it keep the texts they had before it existed.
  bool OptIn;
};

// Every knob, in the order help lists them, and the one named name (nullptr: none).
std::span<const Knob> KnobTable();
const Knob* FindKnob(std::string_view name);
bool Takes(const Workload& w, std::string_view knob);

// The catalogue's knobs for w: 60 explorer steps, the recipe's otherwise.
Knobs DefaultKnobs(const Workload& w);

// Sets knob `name` of w from text.
// Errors: "unknown knob --%s"; "workload %s does not take --%s"; the knob's own.
base::Error SetKnob(const Workload& w, std::string_view name, std::string_view text, Knobs& k);

// The variants of k that cannot change a run of w (their rule is not part of
// its model's runs), as names joined by ","; "" when every one can.
std::string VariantsNotApplying(const Workload& w, const Knobs& k);
// Errors: "variant %s does not apply to %s: ..." when a variant of k cannot
// change a run of w; sweeping or replaying under it would only look like a
// fix that failed.
base::Error CheckVariantsApply(const Workload& w, const Knobs& k);

// The knobs of w whose value differs from the default, in table order, as
// (name, value) pairs: what a replay command must repeat.
std::vector<std::pair<std::string, std::string>> NonDefaultKnobs(const Workload& w, const Knobs& k);
// Every knob w takes, as (name, value) pairs, in table order; an opt-in
// knob only when it differs from the default.
std::vector<std::pair<std::string, std::string>> AllKnobs(const Workload& w, const Knobs& k);

// "<program> <verb> <workload> --seed N" plus every non-default knob, for a
// command that takes one seed (replay, shrink); program is the program as
// it was invoked, quoted for a shell if need be.
std::string SeedCommand(std::string_view verb, const Workload& w, const Knobs& k, std::int64_t seed,
                        std::string_view program = "clusterexplore");
// SeedCommand("replay", ...).
std::string ReplayCommand(const Workload& w, const Knobs& k, std::int64_t seed,
                          std::string_view program = "clusterexplore");
// text as one shell word: as it is when it needs no quotes, else quoted.
std::string ShellWord(std::string_view text);

// What one run of one seed came to.
struct SeedOutcome {
  std::int64_t Seed = 0;
  bool Failed = false;
  explore::Signature Signature;  // set when Failed
  std::string Message;         // the full failure text; empty when it passed
  int Index = 0;               // explorer: the failing step; simulator: events run
  int Row = -1;                // simulator: the violating event's trace line (Verdict::Row)
  std::uint64_t Hash = 0;      // FNV-1a of the trace and final state; 0 unless asked for
  distsim::Explanation Why;             // the property and facts (Verdict::Why), without causes
  Cutoff Cut = Cutoff::None;   // the limit that cut the run short; None when Failed
  std::string Stopped;         // what the limit left undone, one line; empty unless Cut
  // Whether the failure breaks a property, not only a refused step.
  bool BreaksProperty() const { return Failed && Signature.BreaksProperty(); }
  // What the run reached, when the sweep asked (explore/coverage.h); the
  // sweep folds it in seed order and lets it go.
  std::shared_ptr<const RunCoverage> Reached;
  // What the run cost: its commit latencies, messages and uncommitted
  // writes (explore/cost.h), for the comparison's cost rows.
  RunCost Cost{};
  // Whether a limit cut the run short before it failed or finished: not a pass.
  bool Inconclusive() const { return !Failed && Cut != Cutoff::None; }
  // Where a failure happened as reports and results name it: the trace line
  // when there is one, so that the number is the one replay prints and the
  // page's #event=N takes; else Index.
  int Where() const { return Row >= 0 ? Row : Index; }
};

// Runs seed under w with k: w.Runs->Run.
SeedOutcome RunSeed(const Workload& w, const Knobs& k, std::int64_t seed, bool hash, RunCoverage* cover = nullptr);

// A simulator workload's run of seed, with the row's own checks added.
// REQUIRES: w.Sim is set.
distsim::SimulatorRun RunSimulator(const Workload& w, const Knobs& k, std::int64_t seed);
// The same run, recording its schedule (distsim::ScheduleOf gives it).
distsim::SimulatorRun RecordSimulator(const Workload& w, const Knobs& k, std::int64_t seed);
// The run of schedule s under w's cluster and knobs, with the row's checks.
// Errors: distsim::CheckSchedule's. REQUIRES: w.Sim is set.
std::pair<distsim::SimulatorRun, base::Error> RunSimulatorSchedule(const Workload& w, const Knobs& k,
                                                                   const distsim::SimSchedule& s);

// The name of the index a workload reports: "step" or "event".
std::string_view IndexName(const Workload& w);

}  // namespace explore

#endif  // EXPLORE_WORKLOAD_H_
