#include "distsim/storage.h"

#include <algorithm>

namespace distsim {

base::FieldList FormatFields(const Write& w) { return base::Fields("LSN", w.LSN, "Block", w.Block, "Value", w.Value); }

base::FieldList FormatFields(const SnapshotState& s) {
  return base::Fields("ID", s.ID, "LSN", s.LSN, "State", s.State);
}

Storage NewStorage() { return Storage{}; }

void Storage::AppendWrite(const Write& w) {
  // The WAL keeps one entry per LSN: a second copy of an LSN (a re-shipped
  // entry, a catch-up overlapping what arrived) must not disturb the first.
  auto at = std::lower_bound(WAL.begin(), WAL.end(), w.LSN,
                             [](const Write& entry, std::uint64_t lsn) { return entry.LSN < lsn; });
  if (at != WAL.end() && at->LSN == w.LSN) return;
  WAL.insert(at, w);
  // The extent is what the disk holds now, so it follows arrival order even
  // when an older LSN lands after a newer one on the same block.
  if (!IsDiscardMark(w)) Extent[w.Block] = w.Value;
  if (w.LSN > ReceivedLSN) ReceivedLSN = w.LSN;
}

const Write* Storage::Entry(std::uint64_t lsn) const {
  const auto at = std::lower_bound(WAL.begin(), WAL.end(), lsn,
                                   [](const Write& entry, std::uint64_t l) { return entry.LSN < l; });
  return at != WAL.end() && at->LSN == lsn ? &*at : nullptr;
}

void Storage::MarkDiscarded(std::uint64_t lsn) {
  auto at = std::lower_bound(WAL.begin(), WAL.end(), lsn,
                             [](const Write& entry, std::uint64_t l) { return entry.LSN < l; });
  if (at != WAL.end() && at->LSN == lsn) {
    *at = DiscardMark(lsn);
    return;
  }
  AppendWrite(DiscardMark(lsn));
}

void Storage::AdvanceFlush(std::uint64_t lsn) {
  // A node cannot vouch for writes it has not received.
  lsn = std::min(lsn, ReceivedLSN);
  if (lsn > FlushedLSN) FlushedLSN = lsn;
}

void Storage::AdvanceCheckpoint(std::uint64_t lsn) {
  if (lsn > CheckpointLSN) CheckpointLSN = lsn;
}

BlockState Storage::StateAt(std::uint64_t lsn) const {
  if (BaseSnapshot && lsn < BaseSnapshot->LSN) {
    // Nothing older than the base survives on this node.
    return BaseSnapshot->State;
  }
  BlockState state;
  std::uint64_t baseLSN = 0;
  if (BaseSnapshot) {
    state = BaseSnapshot->State;
    baseLSN = BaseSnapshot->LSN;
  }
  for (const Write& w : WAL) {
    if (w.LSN > lsn) break;
    // Entries at or below the base are already part of the base state; a late
    // append of such an LSN must not overwrite it.
    if (BaseSnapshot && w.LSN <= baseLSN) continue;
    if (!IsDiscardMark(w)) state[w.Block] = w.Value;
  }
  return state;
}

SnapshotState Storage::TakeSnapshot(const std::string& id, std::uint64_t lsn) {
  SnapshotState snap{id, lsn, StateAt(lsn)};
  Snapshots[id] = snap;
  return snap;
}

void Storage::LoadSnapshot(const SnapshotState& snap) {
  Extent = snap.State;
  FlushedLSN = snap.LSN;
  ReceivedLSN = snap.LSN;
  CheckpointLSN = snap.LSN;
  BaseSnapshot = SnapshotState{snap.ID, snap.LSN, snap.State};
  WAL.clear();
}

std::vector<Write> writesInRange(const std::vector<Write>& writes, std::uint64_t startExclusive,
                                 std::uint64_t endInclusive) {
  std::vector<Write> out;
  for (const Write& w : writes) {
    if (w.LSN <= startExclusive) continue;
    if (w.LSN > endInclusive) break;
    out.push_back(w);
  }
  return out;
}

}  // namespace distsim
