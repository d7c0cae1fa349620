// The invariants, their texts and their checks. Each check is written once in
// full (from scratch, the definition) and, where the per-event cost matters,
// once more as an incremental form that remembers what it has seen; the
// cross-check test runs both after every step of many runs and demands the
// same violations.
#include "distsim/invariants.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "distsim/locks.h"
#include "distsim/state_compare.h"

namespace distsim {

namespace {

std::string commitDurabilityText(const Violation& v) {
  return base::Sprintf("committed LSN %d not durable per policy", v.LSN);
}
std::string primaryDataText(const Violation& v) {
  return base::Sprintf("data divergence on primary %s at LSN=%d", v.Node, v.LSN);
}
std::string futureEpochText(const Violation& v) {
  return base::Sprintf("node %s has future epoch %d > coordinator %d", v.Node, v.NodeEpoch, v.CoordinatorEpoch);
}
std::string lockHolderText(const Violation& v) { return base::Sprintf("lock %s held but no holder", v.Lock); }
std::string noPrimaryText(const Violation&) { return "no primary"; }
std::string committedDataText(const Violation& v) {
  return base::Sprintf("data divergence on %s at LSN=%d: ref=%v node=%v", v.Node, v.LSN, v.Want, v.Got);
}
std::string committedPrefixText(const Violation& v) {
  return base::Sprintf("pending lsn %d marked committed above coordinator committed lsn %d", v.LSN, v.CommittedLSN);
}
std::string primaryMatchText(const Violation& v) {
  return base::Sprintf("primary %s mismatch at committed lsn %d: got=%v want=%v", v.Node, v.CommittedLSN, v.Got,
                       v.Want);
}

const NodeModel* runningPrimary(const Cluster& c) {
  const NodeModel* p = c.Primary();
  return p != nullptr && p->Running ? p : nullptr;
}

Violation violationOf(const Invariant& of, const Cluster& c) {
  Violation v;
  v.Of = &of;
  v.CommittedLSN = c.Coordinator.CommittedLSN;
  v.CoordinatorEpoch = c.Coordinator.Epoch;
  return v;
}

// ---- Commit durability: every committed LSN still meets the commit rule.

void durabilityFull(const CheckInput& in, std::vector<Violation>& out) {
  const Cluster& c = in.Cluster;
  for (auto it = c.Pending.begin(); it != c.Pending.end() && it->first <= c.Coordinator.CommittedLSN; ++it) {
    // A discarded write is in the prefix without being committed.
    if (it->second.DiscardedBy != 0 || c.commitSatisfied(&it->second)) continue;
    Violation v = violationOf(kCommitDurability, c);
    v.LSN = it->first;
    out.push_back(std::move(v));
  }
}

// LSNs up to upTo_ passed before and still pass: acknowledgements only grow,
// and the mode and members are compared on every call.
class durabilityIncremental final : public IncrementalCheck {
 public:
  void Check(const CheckInput& in, std::vector<Violation>& out) override {
    const Cluster& c = in.Cluster;
    const Coordinator& co = c.Coordinator;
    if (co.CommittedLSN < upTo_ || co.Mode != mode_ || co.Members != members_) {
      upTo_ = 0;
      mode_ = co.Mode;
      members_ = co.Members;
    }
    std::uint64_t passed = upTo_;  // the last LSN of the unbroken run that passes
    bool failed = false;
    for (auto it = c.Pending.upper_bound(upTo_); it != c.Pending.end() && it->first <= co.CommittedLSN; ++it) {
      if (it->second.DiscardedBy == 0 && !c.commitSatisfied(&it->second)) {
        Violation v = violationOf(kCommitDurability, c);
        v.LSN = it->first;
        out.push_back(std::move(v));
        failed = true;
      } else if (!failed) {
        passed = it->first;
      }
    }
    // A failing LSN is looked at again next time, as the full form would;
    // everything before it passed for good.
    upTo_ = failed ? passed : co.CommittedLSN;
  }
  void Reset() override { upTo_ = 0; }

 private:
  std::uint64_t upTo_ = 0;
  CommitMode mode_;
  std::vector<std::string> members_;
};

// ---- Primary data: a running primary shows the reference history up to
// what it has both committed and flushed.

void addPrimaryData(const Cluster& c, const NodeModel& primary, std::uint64_t check, const BlockState& want,
                    const BlockState& got, std::vector<Violation>& out) {
  Violation v = violationOf(kPrimaryData, c);
  v.Node = primary.ID;
  v.NodeEpoch = primary.Epoch;
  v.LSN = check;
  SetDataFacts(v, want, got);
  out.push_back(std::move(v));
}

void primaryDataFull(const CheckInput& in, std::vector<Violation>& out) {
  const Cluster& c = in.Cluster;
  const NodeModel* primary = runningPrimary(c);
  if (primary == nullptr) return;
  const std::uint64_t check = std::min(c.Coordinator.CommittedLSN, primary->Storage.FlushedLSN);
  if (check == 0) return;
  const BlockState want = c.Reference.StateAt(check);
  const BlockState got = primary->Storage.StateAt(check);
  if (!EqualState(want, got)) addPrimaryData(c, *primary, check, want, got, out);
}

class primaryDataIncremental final : public IncrementalCheck {
 public:
  void Check(const CheckInput& in, std::vector<Violation>& out) override {
    const Cluster& c = in.Cluster;
    const NodeModel* primary = runningPrimary(c);
    if (primary == nullptr) return;
    const std::uint64_t check = std::min(c.Coordinator.CommittedLSN, primary->Storage.FlushedLSN);
    if (check > 0 && !data_.Equal(c.Reference, primary->Storage, check)) {
      addPrimaryData(c, *primary, check, data_.RefState(), data_.NodeState(), out);
    }
  }
  void Reset() override { data_.Reset(); }

 private:
  StateCompare data_;
};

// ---- Epochs: no running node believes in an epoch the coordinator has not
// opened. Nodes are visited by id, so several violations list in one order.

void futureEpochFull(const CheckInput& in, std::vector<Violation>& out) {
  const Cluster& c = in.Cluster;
  for (const auto& [id, n] : c.Nodes) {
    if (!n.Running || n.Epoch <= c.Coordinator.Epoch) continue;
    Violation v = violationOf(kFutureEpoch, c);
    v.Node = id;
    v.NodeEpoch = n.Epoch;
    out.push_back(std::move(v));
  }
}

// ---- Locks: a held lock has a holder.

void lockHolderFull(const CheckInput& in, std::vector<Violation>& out) {
  if (in.Locks == nullptr) return;
  for (const auto& [name, lock] : *in.Locks) {
    if (!lock.held || !lock.holder.empty()) continue;
    Violation v = violationOf(kLockHolder, in.Cluster);
    v.Lock = name;
    out.push_back(std::move(v));
  }
}

// ---- Committed prefix: no write is marked committed above the committed LSN.
// The lowest such LSN is reported, so a run always gives one text.

void addCommittedPrefix(const Cluster& c, std::uint64_t lsn, std::vector<Violation>& out) {
  Violation v = violationOf(kCommittedPrefix, c);
  v.LSN = lsn;
  out.push_back(std::move(v));
}

void committedPrefixFull(const CheckInput& in, std::vector<Violation>& out) {
  const Cluster& c = in.Cluster;
  for (auto it = c.Pending.upper_bound(c.Coordinator.CommittedLSN); it != c.Pending.end(); ++it) {
    if (it->second.Committed) {
      addCommittedPrefix(c, it->first, out);
      return;
    }
  }
}

// An entry is marked committed only by a commit refresh, which keeps the
// highest LSN it ever marked: while that lies at or below the committed LSN,
// nothing above it is marked.
class committedPrefixIncremental final : public IncrementalCheck {
 public:
  void Check(const CheckInput& in, std::vector<Violation>& out) override {
    if (in.Cluster.HighestMarkedCommitted() > in.Cluster.Coordinator.CommittedLSN) committedPrefixFull(in, out);
  }
  void Reset() override {}
};

// ---- Primary match: a running primary at the coordinator's epoch shows the
// reference state at the committed LSN.

void addPrimaryMatch(const Cluster& c, const NodeModel& primary, const BlockState& want, const BlockState& got,
                     std::vector<Violation>& out) {
  Violation v = violationOf(kPrimaryMatch, c);
  v.Node = primary.ID;
  v.NodeEpoch = primary.Epoch;
  v.LSN = c.Coordinator.CommittedLSN;
  SetDataFacts(v, want, got);
  out.push_back(std::move(v));
}

const NodeModel* currentPrimary(const Cluster& c) {
  const NodeModel* p = runningPrimary(c);
  return p != nullptr && p->Epoch == c.Coordinator.Epoch ? p : nullptr;
}

void primaryMatchFull(const CheckInput& in, std::vector<Violation>& out) {
  const Cluster& c = in.Cluster;
  const NodeModel* primary = currentPrimary(c);
  if (primary == nullptr) return;
  const std::uint64_t committed = c.Coordinator.CommittedLSN;
  const BlockState want = c.Reference.StateAt(committed);
  const BlockState got = primary->Storage.StateAt(committed);
  if (!EqualState(got, want)) addPrimaryMatch(c, *primary, want, got, out);
}

class primaryMatchIncremental final : public IncrementalCheck {
 public:
  void Check(const CheckInput& in, std::vector<Violation>& out) override {
    const Cluster& c = in.Cluster;
    const NodeModel* primary = currentPrimary(c);
    if (primary != nullptr && !data_.Equal(c.Reference, primary->Storage, c.Coordinator.CommittedLSN)) {
      addPrimaryMatch(c, *primary, data_.RefState(), data_.NodeState(), out);
    }
  }
  void Reset() override { data_.Reset(); }

 private:
  StateCompare data_;
};

template <typename T>
std::unique_ptr<IncrementalCheck> make() {
  return std::make_unique<T>();
}

const CheckRow kSimulatorChecks[] = {
    {&kCommitDurability, durabilityFull, make<durabilityIncremental>},
    {&kPrimaryData, primaryDataFull, make<primaryDataIncremental>},
    {&kFutureEpoch, futureEpochFull, nullptr},
    {&kLockHolder, lockHolderFull, nullptr},
};

const CheckRow kExplorerChecks[] = {
    {&kCommittedPrefix, committedPrefixFull, make<committedPrefixIncremental>},
    {&kPrimaryMatch, primaryMatchFull, make<primaryMatchIncremental>},
};

}  // namespace

const Invariant kCommitDurability{"commit-durability", Property::NoCommittedWriteLost,
                                  "every committed LSN is durable on enough members for the commit rule",
                                  commitDurabilityText};
const Invariant kPrimaryData{"primary-data", Property::PromotedNodeHoldsHistory,
                             "a running primary shows the reference history up to what it committed and flushed",
                             primaryDataText};
const Invariant kFutureEpoch{"future-epoch", Property::StaleTrafficChangesNothing,
                             "no running node is at an epoch the coordinator has not opened", futureEpochText};
const Invariant kLockHolder{"lock-holder", Property::ModelConsistency, "a held lock has a holder", lockHolderText};
const Invariant kNoPrimary{"final-primary", Property::PromotedNodeHoldsHistory,
                           "after the run, the coordinator names an existing primary", noPrimaryText};
const Invariant kCommittedData{"final-data", Property::PromotedNodeHoldsHistory,
                               "after the run, the primary shows the reference history at the committed LSN",
                               committedDataText};
// A write marked committed above an uncommitted one loses nothing yet: the
// coordinator's committed LSN stays below the hole. What breaks is the order.
const Invariant kCommittedPrefix{"committed-prefix", Property::CommitsInLogOrder,
                                 "no write is marked committed above the coordinator's committed LSN",
                                 committedPrefixText};
const Invariant kPrimaryMatch{"primary-match", Property::PromotedNodeHoldsHistory,
                              "a running primary at the current epoch shows the reference state at the committed LSN",
                              primaryMatchText};

std::string_view PropertyText(Property p) {
  switch (p) {
    case Property::NoCommittedWriteLost:
      return "no committed write is lost";
    case Property::PromotedNodeHoldsHistory:
      return "a promoted node holds the committed history";
    case Property::StaleTrafficChangesNothing:
      return "stale traffic never changes state";
    case Property::ReplicaCountsOnlyWhileEligible:
      return "a replica counts only while eligible";
    case Property::RecoveryConvergesOrEscalates:
      return "recovery converges or escalates";
    case Property::CommitsInLogOrder:
      return "writes commit in log order";
    case Property::WritesCommit:
      return "every accepted write commits once faults stop";
    case Property::BarriersAnswered:
      return "every barrier is answered once faults stop";
    case Property::ModelConsistency:
      return "the model's own bookkeeping holds";
  }
  return "unknown property";
}

std::span<const Invariant* const> Invariants() {
  static constexpr const Invariant* kAll[] = {&kCommitDurability, &kPrimaryData, &kFutureEpoch, &kLockHolder,
                                              &kNoPrimary,        &kCommittedData, &kCommittedPrefix, &kPrimaryMatch};
  return kAll;
}

void SetDataFacts(Violation& v, const BlockState& want, const BlockState& got) {
  v.Want = want;
  v.Got = got;
  auto w = want.begin();
  auto g = got.begin();
  // Both maps are ordered by block: walk them together to the first block
  // that one lacks or where the values differ.
  while (w != want.end() || g != got.end()) {
    if (g == got.end() || (w != want.end() && w->first < g->first)) {
      v.Block = w->first;
      v.Expected = w->second;
      v.HasExpected = true;
      v.HasFound = false;
      return;
    }
    if (w == want.end() || g->first < w->first) {
      v.Block = g->first;
      v.Found = g->second;
      v.HasFound = true;
      v.HasExpected = false;
      return;
    }
    if (w->second != g->second) {
      v.Block = w->first;
      v.Expected = w->second;
      v.Found = g->second;
      v.HasExpected = v.HasFound = true;
      return;
    }
    ++w;
    ++g;
  }
}

std::span<const CheckRow> SimulatorChecks() { return kSimulatorChecks; }
std::span<const CheckRow> ExplorerChecks() { return kExplorerChecks; }

Checker::Checker(std::span<const CheckRow> rows) {
  entries_.reserve(rows.size());
  for (const CheckRow& row : rows) Add(row);
}

void Checker::Add(const CheckRow& row) {
  entries_.push_back(Entry{&row, row.NewIncremental != nullptr ? row.NewIncremental() : nullptr});
}

// Runs each entry's check (check(entry, out)) in order; with firstOnly, stops
// at the first that finds something and keeps only its first violation.
template <typename Entries, typename Run>
void runChecks(Entries& entries, std::vector<Violation>& out, bool firstOnly, Run run) {
  for (auto& e : entries) {
    const std::size_t before = out.size();
    run(e, out);
    if (firstOnly && out.size() > before) {
      out.resize(before + 1);
      return;
    }
  }
}

void Checker::Check(const CheckInput& in, std::vector<Violation>& out, bool firstOnly) {
  runChecks(entries_, out, firstOnly, [&in](Entry& e, std::vector<Violation>& found) {
    if (e.incremental != nullptr) {
      e.incremental->Check(in, found);
    } else {
      e.row->Full(in, found);
    }
  });
}

void Checker::CheckFull(const CheckInput& in, std::vector<Violation>& out, bool firstOnly) const {
  runChecks(entries_, out, firstOnly, [&in](const Entry& e, std::vector<Violation>& found) { e.row->Full(in, found); });
}

void Checker::Reset() {
  for (Entry& e : entries_) {
    if (e.incremental != nullptr) e.incremental->Reset();
  }
}

}  // namespace distsim
