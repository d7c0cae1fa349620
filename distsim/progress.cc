/*
 * Gives a run a bounded fault-free period, then reports as a Violation the first thing that still
 * has not finished. QuietCluster steps a Cluster directly and ClusterStall inspects the result,
 * while RunQuietPhase extends a Simulator's event queue and does its own inspection. Both look for
 * an uncommitted write first, and only without one go on to a replica or a barrier. The Violation
 * points at one of three shared Invariant objects, whose address later tells StallFacts which
 * explanation to build.
 */
#include "distsim/progress.h"

#include <algorithm>

#include "base/format.h"
#include "distsim/held.h"
#include "distsim/simulator.h"

namespace distsim {
namespace {

std::string writeStalledText(const Violation& v) {
  return base::Sprintf("write lsn %d uncommitted after the quiet period", v.LSN);
}
std::string barrierStalledText(const Violation& v) {
  return base::Sprintf("barrier lsn %d on %s still waiting after the quiet period", v.LSN, v.Node);
}
std::string notConvergedText(const Violation& v) {
  return base::Sprintf("replica %s neither converged nor escalated after the quiet period", v.Node);
}

std::string barrierFacts(const Violation& v, const Cluster& c) {
  const NodeModel* n = c.findNode(v.Node);
  std::string why;
  if (n != nullptr) {
    const std::uint64_t lacking = FirstLacking(n->Storage, v.LSN);
    // The gap wording needs both a missing entry and a received LSN at or past the target. For a
    // barrier at 7, received 9 with 5 missing gives "received LSN 9 but lacks LSN 5"; received 4
    // gives "received only up to LSN 4", since there the shortfall itself explains the wait.
    why = lacking != 0 && n->Storage.ReceivedLSN >= v.LSN
              ? base::Sprintf("%s received LSN %d but lacks LSN %d", v.Node, n->Storage.ReceivedLSN, lacking)
              : base::Sprintf("%s received only up to LSN %d", v.Node, n->Storage.ReceivedLSN);
  }
  return base::Sprintf("the barrier for LSN %d has waited on %s since t=%d: %s, and nothing sends it again", v.LSN,
                       v.Node, v.Since, why);
}

std::string convergeFacts(const Violation& v, const Cluster& c) {
  const NodeModel* n = c.findNode(v.Node);
  if (n == nullptr) return v.Message();
  const Storage& s = n->Storage;
  if (!n->Running) return base::Sprintf("%s is stopped", v.Node);
  // ClusterStall puts the first missing entry in v.LSN, so a running replica flushed to 10 with 10
  // committed and entry 6 absent is reported as a hole at 6, not as lag.
  if (s.FlushedLSN >= v.CommittedLSN) {
    return base::Sprintf(
        "%s's flushed LSN %d covers the committed LSN %d but its log lacks LSN %d: catch-up starts at the flushed "
        "LSN and never fills it, yet counts the replica %s",
        v.Node, s.FlushedLSN, v.CommittedLSN, v.LSN, n->ReplicaState);
  }
  return base::Sprintf("%s is %s at flushed LSN %d, below the committed LSN %d, after %d catch-up attempts", v.Node,
                       n->ReplicaState, s.FlushedLSN, v.CommittedLSN, n->CatchupAttempts);
}

// The lowest uncommitted write, as a stall; Since is left to the caller.
std::optional<Violation> uncommitted(const Cluster& c) {
  // Returning the first hit yields the lowest LSN only because Pending iterates in ascending LSN
  // order.
  for (const auto& [lsn, p] : c.Pending) {
    // A discarded write is settled too: rejected to its client, not stuck.
    if (p.Committed || p.DiscardedBy != 0) continue;
    Violation v;
    v.Of = &kWriteStalled;
    v.LSN = lsn;
    v.Block = p.Write.Block;
    v.CommittedLSN = c.Coordinator.CommittedLSN;
    return v;
  }
  return std::nullopt;
}

}  // namespace

// These objects are compared by address, so a Violation must point at them and never at a copy.
const Invariant kWriteStalled{"write-progress", Property::WritesCommit,
                              "once faults stop, every accepted write commits", writeStalledText};
const Invariant kBarrierStalled{"barrier-progress", Property::BarriersAnswered,
                                "once faults stop, every barrier is answered", barrierStalledText};
const Invariant kNotConverged{"replica-progress", Property::RecoveryConvergesOrEscalates,
                              "once faults stop, every replica holds the committed history or is marked for rebuild",
                              notConvergedText};

bool IsStall(const Invariant* i) { return i == &kWriteStalled || i == &kBarrierStalled || i == &kNotConverged; }

void HealCluster(Cluster& c) {
  for (const std::string& from : c.Coordinator.Members) {
    // Connect is called once per direction, so three members take six calls.
    for (const std::string& to : c.Coordinator.Members) {
      if (from != to) c.Connect(from, to);
    }
  }
  // The redrive waits until the loop has gone through all members, so replicas listed after the
  // primary are started before its tail is sent again.
  bool primaryRestarted = false;
  for (const std::string& id : c.Coordinator.Members) {
    const NodeModel* n = c.findNode(id);
    if (n != nullptr && !n->Running) {
      c.StartNode(id);
      primaryRestarted = primaryRestarted || id == c.Coordinator.PrimaryID;
    }
  }
  if (primaryRestarted && c.Variants.Has(VariantID::RedriveTail)) c.RedriveTail();
}

namespace {

// Under rebuild-escalated: each running replica escalated to a rebuild is
// rebuilt from a snapshot of the primary at the committed LSN (taken when
// the primary has none there: an older one could leave the replica a gap
// the primary's log no longer holds), which is what the escalation asks
// for; it then holds the committed history and is in sync.
void rebuildEscalated(Cluster& c) {
  NodeModel* primary = c.Primary();
  // A primary still on an older epoch is not used as a source, because its log may differ from the
  // history the coordinator counts as committed.
  if (primary == nullptr || !primary->Running || primary->Epoch != c.Coordinator.Epoch) return;
  const std::uint64_t committed = c.Coordinator.CommittedLSN;
  c.forEachReplicaID([&](const std::string& id) {
    NodeModel* n = c.findNode(id);
    if (n == nullptr || !n->Running || n->ReplicaState != ReplicaNodeState::NeedsRebuild) return;
    const std::map<std::string, SnapshotState>& snaps = primary->Storage.Snapshots;
    // Only an exact LSN match will do. With 12 committed and a primary named p, a snapshot at 11
    // is passed over and a new one, quiet-p-12, is taken.
    const auto at = std::find_if(snaps.begin(), snaps.end(), [&](const auto& s) { return s.second.LSN == committed; });
    const std::string snapID = at != snaps.end() ? at->first : base::Sprintf("quiet-%s-%d", primary->ID, committed);
    if (at == snaps.end()) primary->Storage.TakeSnapshot(snapID, committed);
    // A true result means the rebuild failed: the replica stays in NeedsRebuild and the next tick
    // tries again.
    if (c.RebuildReplicaFromSnapshot(id, snapID, committed)) return;
    n->ReplicaState = ReplicaNodeState::InSync;
    n->CatchupAttempts = 0;
  });
}

}  // namespace

void QuietCluster(Cluster& c, const std::function<bool()>& check) {
  HealCluster(c);
  for (int i = 0; i < kQuietTicks; ++i) {
    c.Tick();
    // Rebuilding comes before the catch-up pass, so a replica just restored to the committed LSN
    // is not also sent through catch-up.
    if (c.Variants.Has(VariantID::RebuildEscalated)) rebuildEscalated(c);
    c.forEachReplicaID([&c](const std::string& id) {
      const NodeModel* n = c.findNode(id);
      const std::uint64_t committed = c.Coordinator.CommittedLSN;
      // The flushed LSN alone is not enough: a replica can have flushed past the committed LSN and
      // still have a hole below it.
      if (n != nullptr && n->Running &&
          (n->Storage.FlushedLSN < committed || FirstLacking(n->Storage, committed) != 0)) {
        c.CatchUpWithEscalation(id, kQuietCatchupBatch);
      }
    });
    if (check()) return;
  }
}

std::optional<Violation> ClusterStall(const Cluster& c) {
  if (std::optional<Violation> v = uncommitted(c)) {
    // The write's first delivery attempt is the tick after it was accepted.
    for (const DeliveryResult& d : c.Deliveries) {
      if (d.Msg.Kind == MessageKind::Write && d.Msg.Write.LSN == v->LSN) {
        // The first matching delivery in the list counts: one at time 5 puts the start at 4.
        // Without a match Since stays unset.
        v->Since = d.Time - 1;
        break;
      }
    }
    return v;
  }
  const std::uint64_t committed = c.Coordinator.CommittedLSN;
  for (const std::string& id : c.replicaIDs()) {
    const NodeModel* n = c.findNode(id);
    // Being marked for rebuild counts as escalated, even when the node is stopped.
    if (n == nullptr || n->ReplicaState == ReplicaNodeState::NeedsRebuild) continue;
    const std::uint64_t lacking = FirstLacking(n->Storage, committed);
    if (n->Running && n->Storage.FlushedLSN >= committed && lacking == 0) continue;
    Violation v;
    v.Of = &kNotConverged;
    v.Node = id;
    v.CommittedLSN = committed;
    // This is 0 when the replica lacks nothing and is reported only for being stopped.
    v.LSN = lacking;
    return v;
  }
  return std::nullopt;
}

void RunQuietPhase(Simulator& sim) {
  // A run a limit cut short was refused, not stalled: nothing to wait for.
  if (!sim.Errors.empty() || sim.RunError) return;
  Cluster& c = *sim.Cluster;
  const std::uint64_t at = c.Now + 1;
  const std::vector<std::string>& members = c.Coordinator.Members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Each unordered pair is queued once, so three members give three link-up events.
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      sim.EnqueueAt(at, EvLinkUp, members[i], LinkPayload(members[i], members[j]));
    }
  }
  for (const std::string& id : members) {
    const NodeModel* n = c.findNode(id);
    if (n != nullptr && !n->Running) sim.EnqueueAt(at, EvNodeRestart, id, EventPayload{});
  }
  // Both limits are absolute, so they build on what the run has already used: with Now at 99 the
  // healing events fall at 100 and time ends at 500; after 1200 events the cap is 51200.
  sim.maxTime = at + kQuietTime;
  sim.MaxEvents = sim.eventsRun + kQuietEvents;
  sim.Run();
  // An error raised during the quiet period itself takes precedence, and no stall is added to it.
  if (!sim.Errors.empty()) return;

  std::optional<Violation> v = uncommitted(c);
  if (v) {
    for (const Trace::View r : sim.trace.Views()) {
      if (r.Kind() == EvWriteStart && r.Record().Note == NoteKind::Write && r.Record().Aux == v->LSN) {
        v->Since = r.Time();
        break;
      }
    }
  } else {
    // The lowest barrier still polling, by target and then node.
    const SimEvent* waiting = nullptr;
    // The pointer kept in waiting refers into this vector, which therefore has to outlive the
    // loop.
    std::vector<SimEvent> queued = sim.Queued();
    for (const SimEvent& e : queued) {
      if (e.Kind != EvBarrierDeliver) continue;
      // The strict comparison keeps the earlier event when targets are equal, so the tie-break by
      // node rests on the order of the queue.
      if (waiting == nullptr || e.TargetLSN < waiting->TargetLSN) waiting = &e;
    }
    if (waiting == nullptr) return;
    v = Violation{};
    v->Of = &kBarrierStalled;
    v->LSN = waiting->TargetLSN;
    v->Node = sim.names->Name(waiting->Node);
    v->CommittedLSN = c.Coordinator.CommittedLSN;
    for (const Trace::View r : sim.trace.Views()) {
      // The first poll of this barrier that ended in Waiting dates the stall; later polls of the
      // same barrier are ignored.
      if (r.Kind() == EvBarrierDeliver && r.Outcome() == Outcome::Waiting && r.TargetLSN() == v->LSN &&
          r.Node() == v->Node) {
        v->Since = r.Time();
        break;
      }
    }
  }
  // The message is built before v is moved from on the next line.
  sim.Errors.push_back(base::Sprintf("t=%d after the quiet period: %s", c.Now, v->Message()));
  sim.Violations.push_back(std::move(*v));
}

std::string StallFacts(const Violation& v, const Cluster& c) {
  if (v.Of == &kBarrierStalled) return barrierFacts(v, c);
  return convergeFacts(v, c);
}

}  // namespace distsim
