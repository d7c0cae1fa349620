// Recovery, rebuild and promotion. None of these sends messages or adds
// acknowledgements: data moves directly between storages, and every copy goes
// through AppendWrite so that entries a replica already holds stay untouched.
#include "distsim/cluster.h"

#include <algorithm>

#include "distsim/held.h"

namespace distsim {
namespace {

const char kMissingPrimaryOrReplica[] = "distsim: missing primary or replica";
const char kPrimaryOrReplicaNotRunning[] = "distsim: primary or replica not running";

bool holds(const Storage& s, std::uint64_t lsn) {
  if (s.BaseSnapshot && lsn <= s.BaseSnapshot->LSN) return true;
  return std::binary_search(s.WAL.begin(), s.WAL.end(), Write{lsn, 0, 0},
                            [](const Write& a, const Write& b) { return a.LSN < b.LSN; });
}

// Under the promote-recounts variant: the acknowledgements of writes still
// uncommitted died with the old primary, and nothing sends a barrier for
// them again. The new primary asks instead: each running node that holds
// and has flushed such a write counts as durable for it, but only for the
// writes the new primary holds itself, so that nothing commits that the
// primary could not serve.
void recountDurable(Cluster& c, const NodeModel& primary) {
  for (auto it = c.Pending.upper_bound(c.Coordinator.CommittedLSN); it != c.Pending.end(); ++it) {
    if (it->second.Committed || it->second.DiscardedBy != 0 || !holds(primary.Storage, it->first)) continue;
    for (const auto& [id, n] : c.Nodes) {
      if (n.Running && n.Storage.FlushedLSN >= it->first && holds(n.Storage, it->first)) {
        it->second.DurableOn[id] = true;
      }
    }
  }
  c.refreshCommits();
}

// Under the promote-discards variant: the new epoch settles every write
// still uncommitted that its primary lacks. The primary could never serve
// or re-ship it, so rather than leave it waiting for good, the epoch
// discards it: the write is rejected to its client, the reference history
// records it as discarded, and every node that joins the epoch puts its
// discard mark in place of whatever copy it held.
void discardLacking(Cluster& c, const NodeModel& primary) {
  bool any = false;
  for (auto it = c.Pending.upper_bound(c.Coordinator.CommittedLSN); it != c.Pending.end(); ++it) {
    PendingCommit& p = it->second;
    if (p.Committed || p.DiscardedBy != 0 || holds(primary.Storage, it->first)) continue;
    p.DiscardedBy = c.Coordinator.Epoch;
    c.Reference.Discard(it->first);
    any = true;
  }
  if (!any) return;
  for (auto& [id, n] : c.Nodes) {
    if (n.Running) c.ApplyDiscards(id);
  }
  c.refreshCommits();
}

}  // namespace

void Cluster::ApplyDiscards(const std::string& id) {
  NodeModel* n = findNode(id);
  if (n == nullptr) return;
  for (const auto& [lsn, p] : Pending) {
    if (p.DiscardedBy == 0) continue;
    // A base snapshot past the LSN already stands for everything below it.
    if (n->Storage.BaseSnapshot && lsn <= n->Storage.BaseSnapshot->LSN) continue;
    n->Storage.MarkDiscarded(lsn);
  }
}

base::Error Cluster::Promote(const std::string& newPrimaryID) {
  NodeModel* candidate = findNode(newPrimaryID);
  if (candidate == nullptr || !candidate->Running) {
    return base::Errorf("distsim: cannot promote missing/down node %s", newPrimaryID);
  }
  if (Variants.Has(VariantID::PromoteComplete)) {
    // A primary that lacks a committed write would serve a history without
    // it: refuse, and let the caller pick another candidate.
    if (const std::uint64_t lacking = FirstLacking(candidate->Storage, Coordinator.CommittedLSN)) {
      return base::Errorf("distsim: cannot promote %s: it lacks committed LSN %d", newPrimaryID, lacking);
    }
  }
  NodeModel* previous = Primary();
  ++Coordinator.Epoch;
  Coordinator.PrimaryID = newPrimaryID;
  // Stopped nodes keep their old epoch and role: they learn the new epoch only
  // when they restart, and until then everything sent to them is fenced.
  for (auto& [id, node] : Nodes) {
    if (!node.Running) continue;
    node.Epoch = Coordinator.Epoch;
    node.Role = Role::Replica;
  }
  candidate->Role = Role::Primary;
  if (previous != nullptr && previous->ID != newPrimaryID) previous->Role = Role::Replica;
  if (Variants.Has(VariantID::PromoteDiscards)) discardLacking(*this, *candidate);
  if (Variants.Has(VariantID::PromoteRecounts)) recountDurable(*this, *candidate);
  return {};
}

base::Error Cluster::RecoverReplicaFromPrimary(const std::string& replicaID, std::uint64_t startExclusive,
                                               std::uint64_t endInclusive) {
  NodeModel* primary = Primary();
  NodeModel* replica = findNode(replicaID);
  if (primary == nullptr || replica == nullptr) return base::Error::New(kMissingPrimaryOrReplica);
  if (!primary->Running || !replica->Running) return base::Error::New(kPrimaryOrReplicaNotRunning);
  for (const Write& w : writesInRange(primary->Storage.WAL, startExclusive, endInclusive)) {
    replica->Storage.AppendWrite(w);
  }
  // Capped at what the replica received: entries the primary's log lacks are
  // not vouched for.
  replica->Storage.AdvanceFlush(endInclusive);
  return {};
}

std::pair<std::uint64_t, base::Error> Cluster::RecoverReplicaFromPrimaryPartial(const std::string& replicaID,
                                                                                std::uint64_t startExclusive,
                                                                                std::uint64_t endInclusive,
                                                                                int maxWrites) {
  NodeModel* primary = Primary();
  NodeModel* replica = findNode(replicaID);
  if (primary == nullptr || replica == nullptr) return {startExclusive, base::Error::New(kMissingPrimaryOrReplica)};
  if (!primary->Running || !replica->Running) {
    return {startExclusive, base::Error::New(kPrimaryOrReplicaNotRunning)};
  }
  std::uint64_t last = startExclusive;
  int copied = 0;
  for (const Write& w : writesInRange(primary->Storage.WAL, startExclusive, endInclusive)) {
    if (copied >= maxWrites) break;
    replica->Storage.AppendWrite(w);
    last = w.LSN;
    ++copied;
  }
  replica->Storage.AdvanceFlush(last);
  return {last, base::Error{}};
}

base::Error Cluster::RecoverReplicaFromPrimaryReserved(const std::string& replicaID, std::uint64_t startExclusive,
                                                       std::uint64_t endInclusive, std::uint64_t reservationExpiry) {
  NodeModel* primary = Primary();
  NodeModel* replica = findNode(replicaID);
  if (primary == nullptr || replica == nullptr) return base::Error::New(kMissingPrimaryOrReplica);
  if (!primary->Running || !replica->Running) return base::Error::New(kPrimaryOrReplicaNotRunning);
  // The range is fixed up front: the copy does not chase whatever the ticks
  // below deliver meanwhile.
  const std::vector<Write> range = writesInRange(primary->Storage.WAL, startExclusive, endInclusive);
  std::uint64_t last = startExclusive;
  for (const Write& w : range) {
    if (Now >= reservationExpiry) {
      replica->Storage.AdvanceFlush(last);
      return base::Errorf("distsim: recovery reservation expired at time %d before LSN %d", Now, w.LSN);
    }
    replica->Storage.AppendWrite(w);
    last = w.LSN;
    // Time moves on while the copy runs, and traffic in flight is delivered.
    // Ticks never add or remove nodes, so the replica pointer stays valid.
    Tick();
  }
  replica->Storage.AdvanceFlush(last);
  if (last != endInclusive) {
    return base::Errorf("distsim: incomplete recovery range, got %d want %d", last, endInclusive);
  }
  return {};
}

base::Error Cluster::RebuildReplicaFromSnapshot(const std::string& replicaID, const std::string& snapshotID,
                                                std::uint64_t targetLSN) {
  NodeModel* primary = Primary();
  NodeModel* replica = findNode(replicaID);
  if (primary == nullptr || replica == nullptr) return base::Error::New(kMissingPrimaryOrReplica);
  auto snap = primary->Storage.Snapshots.find(snapshotID);
  if (snap == primary->Storage.Snapshots.end()) return base::Errorf("distsim: snapshot %s missing", snapshotID);
  // Copy before loading: the replica may be the primary itself.
  const SnapshotState base = snap->second;
  const std::vector<Write> tail = writesInRange(primary->Storage.WAL, base.LSN, targetLSN);
  replica->Storage.LoadSnapshot(base);
  for (const Write& w : tail) replica->Storage.AppendWrite(w);
  replica->Storage.AdvanceFlush(targetLSN);
  return {};
}

std::pair<std::uint64_t, base::Error> Cluster::RebuildReplicaFromSnapshotPartial(const std::string& replicaID,
                                                                                 const std::string& snapshotID,
                                                                                 std::uint64_t targetLSN,
                                                                                 int maxWrites) {
  NodeModel* primary = Primary();
  NodeModel* replica = findNode(replicaID);
  if (primary == nullptr || replica == nullptr) return {0, base::Error::New(kMissingPrimaryOrReplica)};
  auto snap = primary->Storage.Snapshots.find(snapshotID);
  if (snap == primary->Storage.Snapshots.end()) {
    return {0, base::Errorf("distsim: snapshot %s missing", snapshotID)};
  }
  const SnapshotState base = snap->second;
  const std::vector<Write> tail = writesInRange(primary->Storage.WAL, base.LSN, targetLSN);
  replica->Storage.LoadSnapshot(base);
  std::uint64_t last = base.LSN;
  int copied = 0;
  for (const Write& w : tail) {
    if (copied >= maxWrites) break;
    replica->Storage.AppendWrite(w);
    last = w.LSN;
    ++copied;
  }
  replica->Storage.AdvanceFlush(last);
  return {last, base::Error{}};
}

bool Cluster::CatchUpWithEscalation(const std::string& replicaID, int batchSize) {
  NodeModel* replica = findNode(replicaID);
  if (replica == nullptr || Primary() == nullptr) return false;
  // Each attempt aims at the committed LSN of this moment: a primary that
  // keeps committing makes the replica chase a moving tail.
  const std::uint64_t target = Coordinator.CommittedLSN;
  std::uint64_t start = replica->Storage.FlushedLSN;
  if (Variants.Has(VariantID::CatchupFillsHoles)) {
    // A flushed mark that passed a hole vouches for a write the log lacks:
    // copy from the hole instead.
    if (const std::uint64_t lacking = FirstLacking(replica->Storage, std::min(start, target))) start = lacking - 1;
  }
  if (start >= target) {
    replica->ReplicaState = ReplicaNodeState::InSync;
    replica->CatchupAttempts = 0;
    return true;
  }
  auto [last, err] = RecoverReplicaFromPrimaryPartial(replicaID, start, target, batchSize);
  if (!err && last >= target && Variants.Has(VariantID::CatchupFillsHoles) &&
      FirstLacking(replica->Storage, target) != 0) {
    // The primary's log no longer holds the hole (its snapshot base does):
    // no catch-up can fill it, only a rebuild.
    replica->ReplicaState = ReplicaNodeState::NeedsRebuild;
    return false;
  }
  if (!err && last >= target) {
    replica->ReplicaState = ReplicaNodeState::InSync;
    replica->CatchupAttempts = 0;
    return true;
  }
  // A failed attempt (an end stopped) leaves the state alone; an attempt that
  // copied but stayed short means the replica is still catching up. Either
  // way it counts towards escalation.
  if (!err) replica->ReplicaState = ReplicaNodeState::CatchingUp;
  ++replica->CatchupAttempts;
  if (replica->CatchupAttempts >= MaxCatchupAttempts) replica->ReplicaState = ReplicaNodeState::NeedsRebuild;
  return false;
}

base::Error Cluster::AssertCommittedRecoverable(const std::string& nodeID) const {
  const NodeModel* node = findNode(nodeID);
  if (node == nullptr) return base::Errorf("distsim: missing node %s", nodeID);
  const std::uint64_t committed = Coordinator.CommittedLSN;
  const BlockState want = Reference.StateAt(committed);
  const BlockState got = node->Storage.StateAt(committed);
  if (!EqualState(got, want)) {
    return base::Errorf("distsim: node %s mismatch at committed LSN %d: got=%v want=%v", nodeID, committed, got, want);
  }
  return {};
}

}  // namespace distsim
