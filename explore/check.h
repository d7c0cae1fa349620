// Exhaustive search of the random explorer: every choice of every step (each
// value of each of its draws) from the explorer's starting cluster, breadth
// first, up to a number of steps. Where a sweep samples walks, this says
// what no walk of that length can do, and gives each failure's shortest walk.
//
// States are kept, not replayed: each state still to expand is stored as its
// canonical bytes (distsim/fingerprint.h, by default of what a later step or
// check can read: StateIdentity::Explorer) and each state seen as its 64-bit
// fingerprint, so a state reached by several walks is expanded once. A step
// is checked exactly as the explorer checks it (the model's refusal first,
// then ExplorerChecks, first violation only), and a walk that fails there
// ends there, as a run would.
//
// Invariants:
//   (1) Depth d is searched only once every depth below it is complete, so a
//       failure's first depth is the length of its shortest walk.
//   (2) What is reported (the counts per depth, each failure's signature,
//       depth and walk) is the same for any number of jobs: the states of
//       a depth are ordered as a one-threaded breadth-first search finds
//       them, and each is reached by the first walk in that order.
//   (3) Each failure's walk replays, through the explorer's draw seam, to
//       the failure's signature at its last step (CounterexampleOf checks).
//   (4) Every state of a walk runs under the variants its start ran under
//       (the fingerprint's bytes carry them), and each failure's
//       counterexample file names them, so replay follows the same protocol.
//   (5) The search stops early only at a bound the caller set (distinct
//       states, memory, time) or when its interrupt flag is raised, checked
//       every few states, or at the first failure of a signature the caller
//       seeks; it says which, and every depth before the one it stopped in
//       (or after) is complete.
//   (6) The states still to expand live on disk in TempDir, in files
//       unlinked as they are made (explore/state_files.h), and only for the
//       depth being expanded and the one being made; the last depth's are
//       not kept at all. Nothing is left there however the search ends.
//
// Thread-safe: a search runs its jobs on threads of its own and shares
// nothing with other searches.
#ifndef EXPLORE_CHECK_H_
#define EXPLORE_CHECK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/cluster.h"
#include "distsim/fingerprint.h"
#include "distsim/variant.h"
#include "explore/cex.h"
#include "explore/signature.h"
#include "explore/workload.h"

namespace explore {

// The deepest search asked for: far beyond what finishes (each step
// multiplies the states about tenfold), and small enough that the snapshot
// ids and draw counts of a walk fit a path entry.
inline constexpr int kMaxCheckDepth = 64;

struct CheckOptions {
  int Depth = 5;                     // steps from the start: 1..kMaxCheckDepth
  int Jobs = 1;                      // threads
  std::int64_t MaxStates = 0;        // distinct states to find at most; 0: no bound
  std::uint64_t MaxMemoryBytes = 0;  // the search's tables and stored states at most; 0: no bound
  double MaxSeconds = 0;             // wall time at most; 0: no bound
  // Stop at the first failure of this signature (nullptr: search on): one
  // who wants a walk of it needs no more. With one job that failure is
  // the first of its depth in breadth-first order, as a whole search
  // reports it; with more, another of the same depth may be.
  const explore::Signature* Until = nullptr;
  // How states are told apart: by default by what a later step or check can
  // read (distsim::StateIdentity::Explorer); Full counts states that differ
  // only in their past (the clock, commit times, fenced messages ...) apart,
  // which finds the same failures at the same depths in more states.
  distsim::StateIdentity Identity = distsim::StateIdentity::Explorer;
  // Count a state and its mirror (the explorer's two replicas renamed into
  // each other, explore/symmetry.h) once, and report each failure's mirror
  // beside it. REQUIRES: a start that is its own mirror.
  bool Symmetry = false;
  // The folder in which the states still to expand are kept, in files that
  // have no name there (they go with the search, however it ends); empty:
  // the system's temporary folder (TMPDIR).
  std::string TempDir;
  // Polled as the bounds are: once it holds a signal's number, the search
  // stops as at a bound, saying which signal. nullptr: never.
  const std::atomic<int>* Interrupt = nullptr;
  // Where the walks start; nullptr: the explorer's starting cluster. A walk
  // from elsewhere replays only after the steps that led there.
  const distsim::Cluster* Start = nullptr;
  // The protocol variants every walk runs under: the explorer's starting
  // cluster is taken under them. A Start runs under its own
  // (Cluster::Variants), and these must then be none or the same.
  distsim::VariantSet Variants;
  // Called with each state's depth and fingerprint as it is first found (the
  // start's included), on the thread of the job that found it.
  std::function<void(int depth, std::uint64_t fingerprint)> OnState;
};

// What one depth of the search did.
struct DepthStats {
  int Depth = 0;                 // steps from the start
  std::int64_t Transitions = 0;  // choices tried: every choice of one step from each state of the depth before
  std::int64_t States = 0;       // transitions that reached a state (no refusal, no violation)
  std::int64_t Distinct = 0;     // states first found at this depth
  std::int64_t Violations = 0;   // transitions after which an invariant broke
  std::int64_t Refusals = 0;     // transitions whose step the model refused
  double Seconds = 0;            // wall time of the depth
  bool Complete = true;          // false: the search stopped inside this depth
};

// The shortest walk of one signature.
struct ShortestFailure {
  explore::Signature Signature;
  int Depth = 0;                        // its steps, the failing one included
  std::vector<std::vector<int>> Draws;  // the walk, one list of draws per step
  std::int64_t Count = 0;               // failing transitions of this signature at every depth searched
};

struct CheckResult {
  std::vector<DepthStats> Depths;         // depth 0 (the start) first
  std::vector<ShortestFailure> Failures;  // by depth, then in breadth-first order
  std::int64_t DistinctStates = 0;        // over all depths
  std::map<std::string, std::int64_t> TransitionsByKind;  // "commit_write" -> choices tried, over all depths
  int CompleteDepth = 0;                  // every walk of up to this many steps was searched
  std::string Stopped;                    // which bound ended the search early; empty when none did
  int Signal = 0;                         // the signal that stopped the search, if one did
  std::uint64_t PeakBytes = 0;            // most memory the tables and stored states took
  std::uint64_t PeakDiskBytes = 0;        // most disk the states still to expand took
  double Seconds = 0;
};

// Called on the caller's thread as each depth ends.
using DepthDone = std::function<void(const DepthStats&)>;

// Searches the explorer's walks as o asks. Errors: a depth or jobs out of
// range; variants other than the Start's own; a step that made more draws,
// or more choices, than a path entry holds; stored bytes that do not decode
// (a bug of the search).
std::pair<CheckResult, base::Error> CheckExplorer(const CheckOptions& o, const DepthDone& onDepth = {});

// The counterexample file of f for the explorer workload w, found under
// variants: its walk as draws lines (noted with each step's log line),
// steps = its depth, seed 0, and the variants as their knob line (no line
// when there are none). Errors: "the walk of %s replays as %s", when the walk does not
// fail with its signature at its last step.
std::pair<Counterexample, base::Error> CounterexampleOf(const ShortestFailure& f, const Workload& w,
                                                        const distsim::VariantSet& variants = {});

// The per-depth table as the check command prints it: a header line, then
// one line per depth (a depth the search stopped inside is marked "partial").
std::string FormatDepthHeader();
std::string FormatDepthRow(const DepthStats& d);

// The closing lines: states, time and memory (residentBytes: the process's
// peak, 0 to leave it out), then the verdict: "no violation within N steps"
// or the failures found, each with its shortest length and count.
std::string FormatCheckSummary(const CheckResult& r, int jobs, std::uint64_t residentBytes);

}  // namespace explore

#endif  // EXPLORE_CHECK_H_
