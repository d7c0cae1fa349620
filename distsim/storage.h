// One node's disk as the replication protocol sees it: a write-ahead log kept
// in LSN order, an extent holding each block's latest value, three LSN
// watermarks, snapshots taken on the node and the base snapshot a rebuild left.
//
// Invariants:
//   (1) WAL is strictly ascending by LSN and holds at most one entry per LSN.
//   (2) FlushedLSN never passes ReceivedLSN through AdvanceFlush, and no
//       watermark moves down except in LoadSnapshot.
//   (3) Extent follows arrival order; StateAt follows LSN order and never reads
//       the extent. The two may therefore disagree on purpose.
//   (4) Every snapshot state is this storage's own copy: no two storages, and
//       no storage and caller, share a state map.
//
// Single-threaded; results depend only on the inputs.
#ifndef DISTSIM_STORAGE_H_
#define DISTSIM_STORAGE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"

namespace distsim {

// A block state: block number -> block value. An absent block was never
// written. Ordered, so that walking it is deterministic; it prints as
// map[7:2 9:3].
using BlockState = std::map<std::uint64_t, std::uint64_t>;

// One logical write. Writes the cluster creates carry Value == LSN, so a
// block's value names the write that produced it.
struct Write {
  std::uint64_t LSN = 0;    // log sequence number; 0 is never a real write
  std::uint64_t Block = 0;  // block number written
  std::uint64_t Value = 0;  // value written

  friend bool operator==(const Write&, const Write&) = default;
};
base::FieldList FormatFields(const Write& w);

// A discard mark: the entry a new epoch puts at the LSN of a write it
// discarded (the promote-discards variant, distsim/variant.h). It holds the
// LSN, so a log that has it has no hole there, and it writes no block:
// every state (a storage's extent and StateAt, the reference's) skips it.
inline constexpr std::uint64_t kDiscardBlock = ~std::uint64_t{0};
inline Write DiscardMark(std::uint64_t lsn) { return Write{lsn, kDiscardBlock, 0}; }
inline bool IsDiscardMark(const Write& w) { return w.Block == kDiscardBlock; }

// A named, frozen state of a Storage.
struct SnapshotState {
  std::string ID;         // snapshot id
  std::uint64_t LSN = 0;  // the LSN whose state it holds
  BlockState State;       // its own copy; later writes never change it
};
base::FieldList FormatFields(const SnapshotState& s);

struct Storage {
  std::vector<Write> WAL;                          // ascending by LSN, one entry per LSN
  BlockState Extent;                               // latest value per block, in arrival order
  std::uint64_t ReceivedLSN = 0;                   // highest LSN appended (or loaded snapshot's LSN)
  std::uint64_t FlushedLSN = 0;                    // durability watermark: the node vouches up to here
  std::uint64_t CheckpointLSN = 0;                 // checkpoint watermark, fed from FlushedLSN
  std::map<std::string, SnapshotState> Snapshots;  // snapshots taken here, by id
  std::optional<SnapshotState> BaseSnapshot;       // what a rebuild loaded; WAL describes what follows

  // Inserts w into the WAL in LSN order and applies it to the extent. A write
  // whose LSN is already in the WAL changes nothing at all, even when it
  // carries another block or value.
  void AppendWrite(const Write& w);

  // Puts the discard mark of lsn in the WAL, in place of the entry there if
  // any (the one edit of an entry in place: the write it replaces was never
  // committed), and raises ReceivedLSN to lsn. The extent keeps what the
  // discarded write put there: it follows arrival, and no check reads it.
  void MarkDiscarded(std::uint64_t lsn);
  // The WAL's entry of lsn, or nullptr when the WAL has none (a base
  // snapshot stands for LSNs but holds no entry to send).
  const Write* Entry(std::uint64_t lsn) const;
  // Raises FlushedLSN towards lsn, capped at ReceivedLSN; never lowers it.
  void AdvanceFlush(std::uint64_t lsn);

  // Raises CheckpointLSN to lsn; never lowers it. Callers pass FlushedLSN.
  void AdvanceCheckpoint(std::uint64_t lsn);

  // The state this storage can show for lsn, rebuilt from the base snapshot
  // and the WAL. Below the base snapshot's LSN the base state is the earliest
  // state the node still has, so that is what it answers.
  BlockState StateAt(std::uint64_t lsn) const;

  // Freezes StateAt(lsn) under id (replacing any snapshot of that id) and
  // returns a copy of it.
  SnapshotState TakeSnapshot(const std::string& id, std::uint64_t lsn);

  // Replaces the whole disk by snap: extent and all three watermarks (which
  // may move down) come from it, it becomes the base snapshot and the WAL is
  // emptied. Snapshots taken here are kept.
  void LoadSnapshot(const SnapshotState& snap);
};

// An empty storage: no WAL, empty extent, all watermarks 0, no snapshots.
Storage NewStorage();

// The writes with startExclusive < LSN <= endInclusive, in their order.
// REQUIRES: writes ascending by LSN (the walk stops at the first LSN above
// endInclusive).
std::vector<Write> writesInRange(const std::vector<Write>& writes, std::uint64_t startExclusive,
                                 std::uint64_t endInclusive);

}  // namespace distsim

#endif  // DISTSIM_STORAGE_H_
