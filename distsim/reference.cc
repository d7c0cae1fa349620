/*
 * Keeps an ordered write history and derives the block state at an LSN by replaying it from the
 * start, next to a Node that holds only its current blocks. Discard marks stay in the history but
 * change no block on either side.
 */
#include "distsim/reference.h"

namespace distsim {

base::FieldList FormatFields(const Snapshot& s) { return base::Fields("LSN", s.LSN, "State", s.State); }

Reference NewReference() { return Reference{}; }

void Reference::Apply(const Write& w) { writes.push_back(w); }

BlockState Reference::StateAt(std::uint64_t lsn) const {
  BlockState state;
  for (const Write& w : writes) {
    // Stopping early needs writes applied in ascending LSN order: with 3, 5, 7 and lsn 5, the loop
    // ends at 7.
    if (w.LSN > lsn) break;
    if (!IsDiscardMark(w)) state[w.Block] = w.Value;
  }
  return state;
}

void Reference::Discard(std::uint64_t lsn) {
  for (Write& w : writes) {
    // Replacing in place keeps the LSN order; snapshots already taken keep their old state.
    if (w.LSN == lsn) w = DiscardMark(lsn);
  }
}

Snapshot Reference::TakeSnapshot(std::uint64_t lsn) {
  Snapshot snap{lsn, StateAt(lsn)};
  snapshots[lsn] = snap;
  return snap;
}

Node NewNode() { return Node{}; }

void Node::ApplyWrite(const Write& w) {
  if (!IsDiscardMark(w)) Extent[w.Block] = w.Value;
}

void Node::ReplayFromWrites(const std::vector<Write>& writes, std::uint64_t startExclusive,
                            std::uint64_t endInclusive) {
  for (const Write& w : writes) {
    // The lower bound is excluded: bounds 2 and 4 apply 3 and 4.
    if (w.LSN <= startExclusive) continue;
    if (w.LSN > endInclusive) break;
    ApplyWrite(w);
  }
}

void Node::LoadSnapshot(const Snapshot& s) { Extent = s.State; }

bool EqualState(const BlockState& a, const BlockState& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [block, value] : a) {
    auto it = b.find(block);
    const std::uint64_t other = it == b.end() ? 0 : it->second;
    if (other != value) return false;
  }
  return true;
}

}  // namespace distsim
