#include "distsim/state_compare.h"

#include <algorithm>
#include <vector>

namespace distsim {

bool StateCompare::advanceRef(const Reference& ref, std::uint64_t lsn) {
  const std::vector<Write>& writes = ref.writes;
  bool moved = false;
  if (!refValid_ || lsn < refLSN_ || writes.size() < refCount_) {
    refState_.clear();
    refCount_ = 0;
    refValid_ = true;
    moved = true;
  }
  // StateAt stops at the first write above lsn; so does this walk.
  while (refCount_ < writes.size() && writes[refCount_].LSN <= lsn) {
    if (!IsDiscardMark(writes[refCount_])) refState_[writes[refCount_].Block] = writes[refCount_].Value;
    ++refCount_;
    moved = true;
  }
  refLSN_ = lsn;
  return moved;
}

bool StateCompare::advanceNode(const Storage& storage, std::uint64_t lsn) {
  const std::vector<Write>& wal = storage.WAL;
  const bool hasBase = storage.BaseSnapshot.has_value();
  const std::uint64_t baseLSN = hasBase ? storage.BaseSnapshot->LSN : 0;
  if (hasBase && lsn < baseLSN) {
    // Nothing older than the base survives on the node; the next call
    // starts afresh.
    storage_ = nullptr;
    nodeState_ = storage.BaseSnapshot->State;
    return true;
  }
  // The number of WAL entries at or below an LSN; more of them than were
  // counted means an entry arrived late, below the point reached.
  const auto countUpTo = [&wal](std::uint64_t upTo) {
    return static_cast<std::size_t>(
        std::upper_bound(wal.begin(), wal.end(), upTo, [](std::uint64_t v, const Write& w) { return v < w.LSN; }) -
        wal.begin());
  };
  bool moved = false;
  const bool reusable = storage_ == &storage && lsn >= nodeLSN_ && hasBase == hasBase_ && baseLSN == baseLSN_ &&
                        wal.size() >= walSize_ && (wal.size() == walSize_ || countUpTo(nodeLSN_) == nodeCount_);
  if (!reusable) {
    storage_ = &storage;
    hasBase_ = hasBase;
    baseLSN_ = baseLSN;
    nodeCount_ = 0;
    nodeState_.clear();
    if (hasBase) nodeState_ = storage.BaseSnapshot->State;
    moved = true;
  }
  while (nodeCount_ < wal.size() && wal[nodeCount_].LSN <= lsn) {
    const Write& w = wal[nodeCount_];
    // Entries at or below the base are already part of the base state.
    if ((!hasBase || w.LSN > baseLSN) && !IsDiscardMark(w)) nodeState_[w.Block] = w.Value;
    ++nodeCount_;
    moved = true;
  }
  nodeLSN_ = lsn;
  walSize_ = wal.size();
  return moved;
}

bool StateCompare::Equal(const Reference& ref, const Storage& storage, std::uint64_t lsn) {
  const bool refMoved = advanceRef(ref, lsn);
  const bool nodeMoved = advanceNode(storage, lsn);
  if (refMoved || nodeMoved) equal_ = EqualState(refState_, nodeState_);
  return equal_;
}

}  // namespace distsim
