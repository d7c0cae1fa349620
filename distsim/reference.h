// The cluster's ground truth: every write the primary accepted, in LSN order,
// from which the state the volume must show at any LSN is computed. Also the
// bare extent (Node) used to show how a state is rebuilt from history, and the
// block-state helpers every safety check compares with.
//
// Invariants:
//   (1) A Reference only grows: Apply appends, TakeSnapshot adds or replaces;
//       Discard changes a write above every LSN a check has read into its
//       discard mark, and nothing else.
//   (2) Callers apply writes in ascending LSN order; StateAt relies on it and
//       stops at the first write above the LSN asked for.
//
// Single-threaded; results depend only on the inputs.
#ifndef DISTSIM_REFERENCE_H_
#define DISTSIM_REFERENCE_H_

#include <cstdint>
#include <map>
#include <vector>

#include "distsim/storage.h"

namespace distsim {

// A reference-side snapshot: the true state at LSN.
struct Snapshot {
  std::uint64_t LSN = 0;
  BlockState State;
};
base::FieldList FormatFields(const Snapshot& s);

struct Reference {
  std::vector<Write> writes;                    // every write applied, in the order applied
  std::map<std::uint64_t, Snapshot> snapshots;  // taken by TakeSnapshot, keyed by LSN

  // Appends w to the history; no sorting and no duplicate check.
  void Apply(const Write& w);
  // Replaces the write of lsn by its discard mark (distsim/storage.h): the
  // history records it as discarded, neither committed nor lost, and no
  // state shows it. Nothing when the history has no write of lsn.
  void Discard(std::uint64_t lsn);

  // The true state at lsn: every write up to lsn, in history order.
  BlockState StateAt(std::uint64_t lsn) const;

  // Freezes StateAt(lsn), stores it under lsn (replacing any) and returns it.
  // The returned snapshot is a copy: changing it leaves the stored one alone.
  Snapshot TakeSnapshot(std::uint64_t lsn);
};

// No writes and no snapshots.
Reference NewReference();

// A bare extent that a state is rebuilt into.
struct Node {
  BlockState Extent;

  // Extent[w.Block] = w.Value.
  void ApplyWrite(const Write& w);
  // ApplyWrite each write with startExclusive < LSN <= endInclusive, in order.
  // REQUIRES: writes ascending by LSN.
  void ReplayFromWrites(const std::vector<Write>& writes, std::uint64_t startExclusive, std::uint64_t endInclusive);
  // Extent becomes a copy of s.State.
  void LoadSnapshot(const Snapshot& s);
};

// A Node with an empty extent.
Node NewNode();

// True when a and b hold the same number of blocks and every block of a has
// the same value in b (a block b lacks reads as 0 there).
bool EqualState(const BlockState& a, const BlockState& b);

}  // namespace distsim

#endif  // DISTSIM_REFERENCE_H_
