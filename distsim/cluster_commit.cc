// The write commit path: when a write counts as committed, and how far the
// committed prefix reaches.
#include <algorithm>

#include "distsim/cluster.h"

namespace distsim {

std::uint64_t Cluster::CommitWrite(std::uint64_t block) {
  NodeModel* primary = Primary();
  // A demoted or restarted old primary (stopped, or still at its old epoch)
  // must not hand out LSNs.
  if (primary == nullptr || !primary->Running || primary->Epoch != Coordinator.Epoch) return 0;
  const std::uint64_t lsn = ++nextLSN;
  const Write w{lsn, block, lsn};
  primary->Storage.AppendWrite(w);
  primary->Storage.AdvanceFlush(lsn);
  Reference.Apply(w);
  PendingCommit pending;
  pending.Write = w;
  pending.DurableOn[primary->ID] = true;
  Pending[lsn] = std::move(pending);
  refreshCommitsAfter(lsn, true);
  forEachReplicaID([&](const std::string& id) {
    enqueueEntry(primary->ID, id, w);
    enqueueBarrier(primary->ID, id, lsn);
  });
  return lsn;
}

int Cluster::StaleWrite(const std::string& staleNodeID, std::uint64_t staleEpoch, std::uint64_t block) {
  NodeModel* node = findNode(staleNodeID);
  if (node == nullptr || !node->Running) return 0;
  // The stale node numbers from its own log: it does not know the cluster's.
  const std::uint64_t staleLSN = node->Storage.ReceivedLSN + 1;
  const Write w{staleLSN, block, staleLSN};
  node->Storage.AppendWrite(w);
  node->Storage.AdvanceFlush(staleLSN);
  const std::size_t rejectedBefore = Rejected.size();
  for (const std::string& id : Coordinator.Members) {
    if (id == staleNodeID) continue;
    Message write;
    write.Kind = MessageKind::Write;
    write.From = staleNodeID;
    write.To = id;
    write.Epoch = staleEpoch;
    write.Write = w;
    enqueue(write, Now + 1);
    Message barrier;
    barrier.Kind = MessageKind::Barrier;
    barrier.From = staleNodeID;
    barrier.To = id;
    barrier.Epoch = staleEpoch;
    barrier.TargetLSN = staleLSN;
    enqueue(barrier, Now + 2);
  }
  TickN(5);
  const int totalSent = (static_cast<int>(Coordinator.Members.size()) - 1) * 2;
  const int rejected = static_cast<int>(Rejected.size() - rejectedBefore);
  return totalSent - rejected;
}

int Cluster::quorumSize() const { return static_cast<int>(Coordinator.Members.size()) / 2 + 1; }

int Cluster::durableAckCount(const PendingCommit* p) const {
  if (p == nullptr) return 0;
  int count = 0;
  // Only members count: an acknowledgement from an id outside Members adds
  // nothing.
  for (const std::string& id : Coordinator.Members) {
    auto it = p->DurableOn.find(id);
    if (it != p->DurableOn.end() && it->second) ++count;
  }
  return count;
}

bool Cluster::commitSatisfied(const PendingCommit* p) const {
  // A discarded write is settled: no acknowledgement commits it any more.
  if (p == nullptr || p->DiscardedBy != 0) return false;
  const CommitMode& mode = Coordinator.Mode;
  if (mode == CommitMode::SyncAll) return durableAckCount(p) == static_cast<int>(Coordinator.Members.size());
  if (mode == CommitMode::SyncQuorum) return durableAckCount(p) >= quorumSize();
  if (mode == CommitMode::BestEffort) return true;
  return false;
}

namespace {

// Raises CommittedLSN over the unbroken run of committed LSNs. A later LSN
// may commit while an earlier one has not; the committed prefix must still
// never skip a hole, or a promotion could lose the hole's write.
void advanceCommitted(Cluster& c) {
  for (;;) {
    auto next = c.Pending.find(c.Coordinator.CommittedLSN + 1);
    if (next == c.Pending.end() || !(next->second.Committed || next->second.DiscardedBy != 0)) break;
    ++c.Coordinator.CommittedLSN;
  }
}

// Under the commit-in-order variant: marks the writes just above the
// committed prefix, lowest first, while their rule holds, and raises the
// prefix with them; a write above an uncommitted one is never marked.
void commitInOrder(Cluster& c, std::uint64_t& highestMarked) {
  for (;;) {
    auto next = c.Pending.find(c.Coordinator.CommittedLSN + 1);
    if (next == c.Pending.end()) break;
    if (!next->second.Committed && next->second.DiscardedBy == 0) {
      if (!c.commitSatisfied(&next->second)) break;
      next->second.Committed = true;
      next->second.CommittedAt = c.Now;
      highestMarked = std::max(highestMarked, next->first);
    }
    ++c.Coordinator.CommittedLSN;
  }
}

}  // namespace

void Cluster::refreshCommits() {
  if (Variants.Has(VariantID::CommitInOrder)) {
    commitInOrder(*this, refresh_.highestMarked);
  } else {
    // Pending is ordered by LSN, so this walk is ascending.
    for (auto& [lsn, pending] : Pending) {
      if (!pending.Committed && commitSatisfied(&pending)) {
        pending.Committed = true;
        pending.CommittedAt = Now;
        refresh_.highestMarked = std::max(refresh_.highestMarked, lsn);
      }
    }
    advanceCommitted(*this);
  }
  refresh_.valid = true;
  refresh_.mode = Coordinator.Mode;
  refresh_.members = Coordinator.Members;
  refresh_.pending = Pending.size();
  refresh_.noted.clear();
}

void Cluster::refreshCommitsAfter(std::uint64_t lsn, bool created) {
  notePending(lsn, created);
  refreshNoted();
}

void Cluster::refreshNoted() {
  // In order, only the writes just above the prefix can newly commit.
  if (Variants.Has(VariantID::CommitInOrder)) {
    refreshCommits();
    return;
  }
  // Anything the notes cannot account for was changed directly: walk it all.
  if (!refresh_.valid || refresh_.pending != Pending.size() || refresh_.mode != Coordinator.Mode ||
      refresh_.members != Coordinator.Members) {
    refreshCommits();
    return;
  }
  // A write's rule can only come to hold when its acknowledgements grow (the
  // mode and members being unchanged), so the noted writes are all there is
  // to measure; each is marked at Now, as the full walk would.
  for (const std::uint64_t lsn : refresh_.noted) {
    auto p = Pending.find(lsn);
    if (p == Pending.end()) continue;
    if (!p->second.Committed && commitSatisfied(&p->second)) {
      p->second.Committed = true;
      p->second.CommittedAt = Now;
      refresh_.highestMarked = std::max(refresh_.highestMarked, lsn);
    }
  }
  refresh_.noted.clear();
  advanceCommitted(*this);
}

}  // namespace distsim
