// The seeded runs a user can sweep, replay and shrink: the random explorer
// and the simulator's four workloads, each a row of one table, with the knobs
// it takes, each a row of another. Adding a workload or a knob is adding a
// row; the command line, the reports, the JSON records and the counterexample
// files all read these tables.
//
// Invariants:
//   (1) DefaultKnobs(w) are the catalogue's settings: a seed run with them
//       gets the verdict and message the catalogue gives that seed.
//   (2) A knob's Format after its Parse gives back a text that parses to the
//       same value, so a knob survives JSON, counterexample files and
//       replay commands unchanged.
//   (3) RunSeed depends only on (workload, knobs, seed): the same triple gives
//       the same outcome, hash included, on any thread.
//
// Thread-safe: the tables are constant; runs share nothing.
#ifndef EXPLORE_WORKLOAD_H_
#define EXPLORE_WORKLOAD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/workload.h"
#include "explore/signature.h"

namespace explore {

// Every value a knob can set. Explorer runs read Steps; simulator runs Sim.
struct Knobs {
  int Steps = 60;         // explorer steps
  distsim::SimKnobs Sim;  // the simulator recipe's knobs
};

// One row of the workload table.
struct Workload {
  std::string_view Name;                   // what users type: "explorer", "commit-safety", ...
  std::string_view Summary;                // one line for --help
  const distsim::SimWorkload* Sim = nullptr;  // nullptr for the explorer
  std::vector<std::string_view> KnobNames;  // the knobs it takes, in --help order
};

// One row of the knob table.
struct Knob {
  std::string_view Name;  // the flag without dashes: "jitter-max"
  std::string_view Arg;   // the value's name in --help: "N", "P", "MODE"
  std::string_view Help;
  // Sets the knob from text. Errors: "invalid --%s %q: ...".
  base::Error (*Parse)(std::string_view text, Knobs& k);
  std::string (*Format)(const Knobs& k);
};

std::span<const Workload> Workloads();
std::span<const Knob> KnobTable();
// nullptr when there is no such row.
const Workload* FindWorkload(std::string_view name);
const Knob* FindKnob(std::string_view name);
bool Takes(const Workload& w, std::string_view knob);

// The catalogue's knobs for w: 60 explorer steps, DefaultSimKnobs otherwise.
Knobs DefaultKnobs(const Workload& w);

// Sets knob `name` of w from text.
// Errors: "unknown knob --%s"; "workload %s does not take --%s"; the knob's own.
base::Error SetKnob(const Workload& w, std::string_view name, std::string_view text, Knobs& k);

// The knobs of w whose value differs from the default, in table order, as
// (name, value) pairs: what a replay command must repeat.
std::vector<std::pair<std::string, std::string>> NonDefaultKnobs(const Workload& w, const Knobs& k);
// Every knob w takes, as (name, value) pairs, in table order.
std::vector<std::pair<std::string, std::string>> AllKnobs(const Workload& w, const Knobs& k);

// "clusterexplore replay <workload> --seed N" plus every non-default knob.
std::string ReplayCommand(const Workload& w, const Knobs& k, std::int64_t seed);

// What one run of one seed came to.
struct SeedOutcome {
  std::int64_t Seed = 0;
  bool Failed = false;
  explore::Signature Signature;  // set when Failed
  std::string Message;         // the full failure text; empty when it passed
  int Index = 0;               // explorer: the failing step; simulator: events run
  std::uint64_t Hash = 0;      // FNV-1a of the trace and final state; 0 unless asked for
};

// Runs seed under w with k. With `hash`, also hashes the whole step log or
// event trace, the failure text and the final cluster state.
SeedOutcome RunSeed(const Workload& w, const Knobs& k, std::int64_t seed, bool hash);

// The name of the index a workload reports: "step" or "event".
std::string_view IndexName(const Workload& w);

}  // namespace explore

#endif  // EXPLORE_WORKLOAD_H_
