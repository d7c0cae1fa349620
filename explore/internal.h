// What the exhaustive search (explore/check.h) lends the search distributed
// over processes (explore/check_mpi.h): one depth's expansion on this
// process's threads, with the states reached handed to a table of the
// caller's instead of the search's own, and the small pieces the caller
// needs to number states and rebuild walks as the one-machine search does.
// Not for other callers: the types here follow the search's internals.
//
// Invariants:
//   (1) ExpandDepth expands exactly as CheckExplorer expands a depth (the
//       same steps, checks, counts, failure keys and state bytes); only where
//       a reached state is noted differs.
//   (2) A transition's key orders transitions as a one-threaded
//       breadth-first search meets them: (the parent's place in its depth)
//       << kKeyOrdinalBits | (the choice's ordinal among the parent's).
//
// Thread-safe: ExpandDepth runs its own threads; a ClaimTable is called
// from all of them at once.
#ifndef EXPLORE_INTERNAL_H_
#define EXPLORE_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/cluster.h"
#include "explore/check.h"
#include "explore/signature.h"
#include "explore/state_files.h"
#include "explore/symmetry.h"

namespace explore::internal {

inline constexpr int kKeyOrdinalBits = 16;
// A record of a depth's files that is not a state to expand.
inline constexpr std::uint32_t kNotExpanded = UINT32_MAX;

// Where a depth's jobs note each state they reach (not refused, not
// violating, not their parent): called from every job at once.
class ClaimTable {
 public:
  virtual ~ClaimTable() = default;
  // Notes fp, reached by the transition key with packed draws; with claims,
  // keeps the smallest key of fp. True when fp was not noted before (the
  // job then keeps the state's bytes); lowered says whether key became the
  // smallest of a fp noted before (under symmetry the job keeps those bytes
  // too, as they may be of the mirror).
  virtual bool Add(std::uint64_t fp, std::uint64_t key, std::uint64_t draws, bool claims, bool& lowered) = 0;
};

// One failure signature of a depth, as this process's jobs met it: the
// smallest key of its failing transitions, that transition's packed draws,
// and how many failed.
struct DepthFailure {
  Signature Sig;
  std::uint64_t Key = 0;
  std::uint64_t Draws = 0;
  std::int64_t Count = 0;
};

// The states of one depth to expand here: files, and by record number the
// state's place in its depth's breadth-first order (kNotExpanded: skip).
struct DepthInput {
  StateFiles Files;
  std::vector<std::uint32_t> Rank;
  std::uint64_t States = 0;  // records to expand
  int Depth = 0;             // of the states being made
  bool Store = false;        // keep the new states' bytes: a depth follows
  std::uint64_t HeldBytes = 0;                   // the caller's memory, for --max-memory
  std::atomic<std::uint64_t>* TableBytes = nullptr;  // the caller's tables, growing as they fill
  std::chrono::steady_clock::time_point Began;   // of the whole search, for MaxSeconds
};

struct DepthOutput {
  DepthStats Row;            // Transitions, States, Violations, Refusals
  std::uint64_t Expanded = 0;  // states whose every choice was tried
  std::map<std::string, std::int64_t> ByKind;
  std::vector<DepthFailure> Failures;
  // With Store: the new states in the order the jobs kept them, each one's
  // fingerprint and, under symmetry, the key of the transition that kept it.
  StateFiles Files;
  std::vector<std::uint64_t> Fps;
  std::vector<std::uint64_t> Keys;
  std::string Stopped;  // the bound that stopped the depth early, if one did
  int Signal = 0;
  std::uint64_t PeakBytes = 0;
  std::uint64_t PeakDiskBytes = 0;
};

// Expands in's states on o.Jobs threads (fewer when there are fewer blocks),
// noting each state reached in claims. o.OnState and o.MaxStates are not
// looked at (the caller counts states). Errors: as CheckExplorer's.
std::pair<DepthOutput, base::Error> ExpandDepth(DepthInput in, const CheckOptions& o, const ReplicaSwap* swap,
                                                ClaimTable& claims);

// Depth 0 as CheckExplorer takes it: the start and, under symmetry, the
// names traded. Errors: as CheckExplorer's about the start.
struct SearchStart {
  std::unique_ptr<distsim::Cluster> Owned;  // the explorer's start, when o.Start is not given
  const distsim::Cluster* Root = nullptr;
  ReplicaSwap Swap;                         // under symmetry
  std::string Bytes;                        // the root's state, by o.Identity
  std::optional<Signature> Failure;         // the root's own violation, if it has one
};
std::pair<SearchStart, base::Error> StartOf(const CheckOptions& o);

// The fingerprint the search gives a state's bytes (never 0).
std::uint64_t StateFingerprint(std::string_view bytes);
// The draws of one step from their packed form.
std::vector<int> UnpackStepDraws(std::uint64_t packed);
// Adds each failure's mirror as CheckExplorer does under symmetry.
void AddFailureMirrors(const distsim::Cluster& start, const ReplicaSwap& swap, CheckResult& res);

}  // namespace explore::internal

#endif  // EXPLORE_INTERNAL_H_
