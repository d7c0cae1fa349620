// The phase-two group: the protocol's decisions made visible. Fencing
// and delivery must show up in the cluster's delivery and rejection logs, a
// replica that cannot converge must pass through an explicit state to
// "NeedsRebuild", and the three protocol versions are compared through their
// policies, one sub-scenario per version and situation.
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "clustercheck/catalogue.h"
#include "clustercheck/scenario_helpers.h"
#include "distsim/cluster.h"
#include "distsim/protocol.h"
#include "runner/runner.h"

namespace clustercheck {
namespace {

using distsim::Cluster;
using distsim::CommitMode;
using distsim::Message;
using distsim::MessageKind;
using distsim::MessageRejectReason;
using distsim::NewCluster;
using distsim::NewClusterWithProtocol;
using distsim::NodeModel;
using distsim::ProtocolPolicy;
using distsim::ProtocolVersion;
using distsim::ReplicaNodeState;

// Names sub-scenarios after the booleans of their table row.
std::string boolStr(bool b) { return b ? "true" : "false"; }

// Plays a deposed primary: one write commits, p is cut off from both replicas, r1 is promoted, and
// p then sends under its old epoch. The test wants no message let through, and also wants the
// refusals visible in the count by reason and in the delivery log.
void TestP02_EpochFencing_AllStaleTrafficRejected(runner::T& t) {
  auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  c->CommitWrite(1);
  c->TickN(5);

  cutBoth(*c, "p", "r1");
  cutBoth(*c, "p", "r2");
  (void)c->Promote("r1");  // p still runs, so it joins the new epoch too

  // Must be read after Promote, which raises the epoch; read earlier, it would name an epoch one
  // step further back. Writing it into p must also wait until then, because the promotion would
  // overwrite it.
  const std::uint64_t staleEpoch = c->Coordinator.Epoch - 1;
  mustNode(t, *c, "p").Epoch = staleEpoch;

  // Every stale message travels over a cut link, yet must be fenced for its
  // epoch: fencing is decided before the link state.
  const int delivered = c->StaleWrite("p", staleEpoch, 99);
  if (delivered > 0) t.Fatalf("stale traffic accepted: %d messages passed fencing", delivered);

  // Zero deliveries alone could also come from the cut links dropping the messages. A count under
  // this particular reason shows that the epoch was what stopped them.
  const int epochRejects = c->RejectedByReason(MessageRejectReason::EpochMismatch);
  if (epochRejects == 0) t.Fatal("no epoch rejections recorded — fencing not tracked");

  // The loop walks the log from the cluster's creation and takes rejections of whatever reason, so
  // the total is tested just for being above zero and not for an exact number.
  int totalRejected = 0;
  for (const auto& d : c->Deliveries) {
    if (!d.Accepted) ++totalRejected;
  }
  if (totalRejected == 0) t.Fatal("delivery log has no rejections — protocol behavior not recorded");

  t.Logf("protocol-level: %d rejected, %d epoch_mismatch", totalRejected, epochRejects);
}

// The positive counterpart of the fencing tests: with no link cut and no node stopped, normal
// replication must leave accepted entries. A log that recorded nothing but rejections would pass
// the other tests and fail here.
void TestP02_AcceptedDeliveries_Tracked(runner::T& t) {
  auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  c->CommitWrite(1);
  c->TickN(5);

  const int accepted = c->AcceptedCount();
  if (accepted == 0) t.Fatal("no accepted deliveries recorded");
  // The total above mixes message kinds, so acknowledgements or barriers alone could make it
  // nonzero. Asking for writes by kind shows that the data message itself was recorded.
  const int acceptedWrites = c->AcceptedByKind(MessageKind::Write);
  if (acceptedWrites == 0) t.Fatal("no accepted write deliveries");

  t.Logf("after 1 write: %d accepted total, %d writes", accepted, acceptedWrites);
}

// Looks at the same kind of stale sender from the commit side: LSNs 1 and 2 commit under A, LSN 3
// is written under B, and A's late traffic must then leave the committed LSN where it was.
void TestP02_S20_StaleTraffic_CommittedPrefixUnchanged(runner::T& t) {
  auto c = NewCluster(CommitMode::SyncQuorum, "A", {"B", "C"});
  c->CommitWrite(1);
  c->CommitWrite(2);
  c->TickN(5);

  cutBoth(*c, "A", "B");
  cutBoth(*c, "A", "C");
  (void)c->Promote("B");
  // A reference to the cluster's own node, so setting the epoch here changes what the model sees,
  // and the later StaleWrite call sends with the same value.
  NodeModel& a = mustNode(t, *c, "A");
  a.Epoch = c->Coordinator.Epoch - 1;

  c->CommitWrite(3);
  // B's write has to settle before the baseline is taken. Otherwise LSN 3 could commit during the
  // ticks inside StaleWrite, and a proper commit would look like one caused by stale traffic.
  c->TickN(5);

  // StaleWrite ticks five times; only fenced traffic may happen meanwhile.
  const std::uint64_t committedBefore = c->Coordinator.CommittedLSN;
  (void)c->StaleWrite("A", a.Epoch, 99);
  const std::uint64_t committedAfter = c->Coordinator.CommittedLSN;
  // Tested for inequality, so a committed LSN that moved backwards fails as well as one that moved
  // forwards.
  if (committedAfter != committedBefore) {
    t.Fatalf("stale traffic changed committed prefix: before=%d after=%d", committedBefore, committedAfter);
  }
  if (c->RejectedByReason(MessageRejectReason::EpochMismatch) == 0) t.Fatal("no epoch rejections for stale traffic");
}

void TestP02_S6_NonConvergent_ExplicitStateTransition(runner::T& t) {
  auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  // The limit of 3 is well below the ten rounds of the loop, so escalation has room to happen
  // before the loop runs out.
  c->MaxCatchupAttempts = 3;

  for (std::uint64_t i = 1; i <= 5; ++i) c->CommitWrite(i);
  c->TickN(5);

  cutBoth(*c, "p", "r1");
  // The argument is a block number, so the modulo keeps these 95 writes on blocks 0 to 7 while the
  // log still grows by one entry per write. It is the log distance that matters here: r1 stands at
  // LSN 5 and the primary reaches 100.
  for (std::uint64_t i = 6; i <= 100; ++i) c->CommitWrite(i % 8);
  c->TickN(5);
  healBoth(*c, "p", "r1");

  NodeModel& r1 = mustNode(t, *c, "r1");
  r1.ReplicaState = ReplicaNodeState::CatchingUp;
  std::vector<ReplicaNodeState> stateTrace;

  // Each round the primary runs twenty writes ahead while r1 is cut off, and
  // r1 then copies one entry: it can never close the gap.
  for (std::uint64_t attempt = 0; attempt < 10; ++attempt) {
    cutBoth(*c, "p", "r1");
    // Continues the numbering of the earlier writes: round 0 covers 101 to 120, round 1 starts at
    // 121. With twenty entries added and one copied, a gap of 95 becomes 114 after the first
    // round.
    for (std::uint64_t w = 0; w < 20; ++w) c->CommitWrite((101 + attempt * 20 + w) % 8);
    c->TickN(2);
    healBoth(*c, "p", "r1");

    (void)c->CatchUpWithEscalation("r1", 1);
    // Recorded before the break test, so the final NeedsRebuild is part of the trace too.
    stateTrace.push_back(r1.ReplicaState);
    if (r1.ReplicaState == ReplicaNodeState::NeedsRebuild) break;
  }

  if (r1.ReplicaState != ReplicaNodeState::NeedsRebuild) t.Fatalf("expected NeedsRebuild, got %s", r1.ReplicaState);
  // The trace holds states seen after a catch-up call, not the one set by hand before the loop. A
  // replica that jumped to NeedsRebuild on its first attempt would therefore fail here; at least
  // one attempt must end with it still catching up.
  bool hasCatchingUp = false;
  for (const auto& s : stateTrace) {
    if (s == ReplicaNodeState::CatchingUp) hasCatchingUp = true;
  }
  if (!hasCatchingUp) t.Fatal("state trace should include CatchingUp before NeedsRebuild");

  t.Logf("state trace: %v", stateTrace);
}

// Restarts the primary under a new epoch and then hands it an acknowledgement from the old one.
// The committed LSN must not move, and the log must name the epoch as the reason for refusing that
// acknowledgement.
void TestP02_S18_DelayedAck_ExplicitRejection(runner::T& t) {
  auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  c->CommitWrite(1);
  c->TickN(5);

  c->Disconnect("r1", "p");  // r1's acknowledgements are lost; p's messages still arrive
  c->CommitWrite(2);
  c->TickN(3);

  c->StopNode("p");
  // The epoch moves without a promotion, so p stays primary. p is stopped at this point and is
  // skipped by the loop below; it gets the new epoch from StartNode.
  c->Coordinator.Epoch++;
  for (auto& [id, n] : c->Nodes) {
    if (n.Running) n.Epoch = c->Coordinator.Epoch;
  }
  c->StartNode("p");

  const std::uint64_t committedBefore = c->Coordinator.CommittedLSN;
  // Marks the end of the log so that the search below sees just what is added from here on.
  // Rejections from the disconnect or the stop cannot then be mistaken for the one under test.
  const std::size_t deliveriesBefore = c->Deliveries.size();
  // Reopening r1's path to p removes the link as a possible reason for refusal, leaving the epoch
  // to decide.
  c->Connect("r1", "p");
  c->Connect("p", "r1");

  // The acknowledgement r1 sent before the restart arrives only now.
  const Message oldAck{MessageKind::BarrierAck, "r1", "p", c->Coordinator.Epoch - 1, {}, 2};
  c->deliver(oldAck);
  // The message is handed over directly and not through a tick, so the commit point is recomputed
  // explicitly; an acknowledgement that had been counted would show up in the check below.
  c->refreshCommits();

  if (c->Coordinator.CommittedLSN > committedBefore) {
    t.Fatalf("stale ack advanced prefix: %d → %d", committedBefore, c->Coordinator.CommittedLSN);
  }
  bool found = false;
  for (std::size_t i = deliveriesBefore; i < c->Deliveries.size(); ++i) {
    const auto& d = c->Deliveries[i];
    // All three conditions are needed: a rejected write, or an acknowledgement refused for another
    // reason, would not prove that this message was fenced. r2 can supply the quorum for LSN 2
    // without r1, so an unmoved commit point says less than this entry does.
    if (!d.Accepted && d.Reason == MessageRejectReason::EpochMismatch && d.Msg.Kind == MessageKind::BarrierAck) {
      found = true;
    }
  }
  if (!found) t.Fatal("stale ack not recorded as epoch_mismatch rejection in delivery log");
}

// Puts each version through the same two-entry gap on a real cluster. The policy is asked first
// whether catch-up may be tried; where it says yes, the catch-up must also work.
void TestP02_VersionComparison_BriefDisconnect(runner::T& t) {
  struct Row {
    ProtocolVersion version;
    bool expectCatchup;
  };
  const Row rows[] = {
      {ProtocolVersion{"v1"}, false},
      {ProtocolVersion{"v1_5"}, true},
      {ProtocolVersion{"v2"}, true},
  };
  for (const Row& row : rows) {
    t.Run(row.version.String(), [&row](runner::T& sub) {
      auto c = NewClusterWithProtocol(CommitMode::SyncQuorum, row.version, "p", {"r1", "r2"});
      c->MaxCatchupAttempts = 5;
      c->CommitWrite(1);
      c->CommitWrite(2);
      c->TickN(5);

      cutBoth(*c, "p", "r1");
      c->CommitWrite(3);
      c->CommitWrite(4);
      c->TickN(5);  // r1 misses LSNs 3 and 4: a short gap
      healBoth(*c, "p", "r1");

      const bool canCatchup = c->Protocol.CanAttemptCatchup(true);
      if (canCatchup != row.expectCatchup) {
        sub.Fatalf("CanAttemptCatchup: got %v, want %v", canCatchup, row.expectCatchup);
      }
      // For v1 the refusal is the expected result, so its sub-scenario ends here and no catch-up
      // is run.
      if (!canCatchup) return;

      NodeModel& r1 = mustNode(sub, *c, "r1");
      r1.ReplicaState = ReplicaNodeState::CatchingUp;
      // A batch of 100 far exceeds the two missing entries, so a single call must close the gap.
      // The nonconvergent test passes 1 here instead, to keep its replica behind.
      if (!c->CatchUpWithEscalation("r1", 100)) sub.Fatal("expected catch-up to converge for short gap");
      if (r1.ReplicaState != ReplicaNodeState::InSync) {
        sub.Fatalf("expected InSync after catch-up, got %s", r1.ReplicaState);
      }
    });
  }
}

// Asks the policy directly, without a cluster. The rows are chosen cases and not every
// combination: v1 gives up even with both conditions favourable, v1_5 changes its answer when the
// address is unstable, and v2 rebuilds when both are false.
void TestP02_VersionComparison_BriefDisconnectActions(runner::T& t) {
  struct Row {
    ProtocolVersion version;
    bool addrStable;
    bool recoverable;
    std::string expectAction;
  };
  const Row rows[] = {
      {ProtocolVersion{"v1"}, true, true, "degrade_or_rebuild"},
      {ProtocolVersion{"v1_5"}, true, true, "catchup_if_history_survives"},
      {ProtocolVersion{"v1_5"}, false, true, "stall_or_control_plane_recovery"},
      {ProtocolVersion{"v2"}, true, true, "reserved_catchup"},
      {ProtocolVersion{"v2"}, false, false, "explicit_rebuild"},
  };
  for (const Row& row : rows) {
    // A version can appear in several rows, so both booleans go into the name to keep the names
    // distinct; the third row's ends in "_stable=false_recoverable=true".
    const std::string name =
        row.version.String() + "_stable=" + boolStr(row.addrStable) + "_recoverable=" + boolStr(row.recoverable);
    t.Run(name, [&row](runner::T& sub) {
      const auto action = ProtocolPolicy{row.version}.BriefDisconnectAction(row.addrStable, row.recoverable);
      if (action.String() != row.expectAction) {
        sub.Fatalf("BriefDisconnectAction(%v,%v): got %q, want %q", row.addrStable, row.recoverable, action,
                 row.expectAction);
      }
    });
  }
}

void TestP02_VersionComparison_TailChasing(runner::T& t) {
  struct Row {
    ProtocolVersion version;
    std::string expectAction;
  };
  const Row rows[] = {
      {ProtocolVersion{"v1"}, "degrade"},
      {ProtocolVersion{"v1_5"}, "stall_or_rebuild"},
      {ProtocolVersion{"v2"}, "abort_to_rebuild"},
  };
  for (const Row& row : rows) {
    t.Run(row.version.String(), [&row](runner::T& sub) {
      // The argument is the same for every row, so a difference between the answers comes from the
      // version alone.
      const auto action = ProtocolPolicy{row.version}.TailChasingAction(false);
      if (action.String() != row.expectAction) {
        sub.Fatalf("TailChasingAction(false): got %q, want %q", action, row.expectAction);
      }
    });
  }
}

// Covers every version with a stable and an unstable address. v1 answers the same both times,
// while v1_5 and v2 each lose their reconnect option once the address changes.
void TestP02_VersionComparison_RestartRejoin(runner::T& t) {
  struct Row {
    ProtocolVersion version;
    bool addrStable;
    std::string expectAction;
  };
  const Row rows[] = {
      {ProtocolVersion{"v1"}, true, "control_plane_only"},
      {ProtocolVersion{"v1"}, false, "control_plane_only"},
      {ProtocolVersion{"v1_5"}, true, "background_reconnect_or_control_plane"},
      {ProtocolVersion{"v1_5"}, false, "control_plane_only"},
      {ProtocolVersion{"v2"}, true, "direct_reconnect_or_control_plane"},
      {ProtocolVersion{"v2"}, false, "explicit_reassignment_or_rebuild"},
  };
  for (const Row& row : rows) {
    t.Run(row.version.String() + "_stable=" + boolStr(row.addrStable), [&row](runner::T& sub) {
      const auto action = ProtocolPolicy{row.version}.RestartRejoinAction(row.addrStable);
      if (action.String() != row.expectAction) {
        sub.Fatalf("RestartRejoinAction(%v): got %q, want %q", row.addrStable, action, row.expectAction);
      }
    });
  }
}

void TestP02_VersionComparison_V15RestartAddressInstability(runner::T& t) {
  std::string got = ProtocolPolicy{ProtocolVersion::V1_5}.RestartRejoinAction(false).String();
  if (got != "control_plane_only") {
    t.Fatalf("v1.5 changed-address restart should fall back to control plane, got %q", got);
  }
  // Splits the changed-address case for v2 by whether the data is recoverable: true must lead to
  // reassignment followed by catch-up, false to the same answer the table above expects from
  // RestartRejoinAction.
  got = ProtocolPolicy{ProtocolVersion::V2}.ChangedAddressRestartAction(true).String();
  if (got != "explicit_reassignment_then_catchup") {
    t.Fatalf("v2 changed-address recoverable restart should use explicit reassignment + catch-up, got %q", got);
  }
  got = ProtocolPolicy{ProtocolVersion::V2}.ChangedAddressRestartAction(false).String();
  if (got != "explicit_reassignment_or_rebuild") {
    t.Fatalf("v2 changed-address unrecoverable restart should go to explicit reassignment/rebuild, got %q", got);
  }
}

// Names read TestP02_<Check>: P02 is phase two of the protocol work, the
// phase that made fencing, deliveries and recovery decisions observable. A
// further S<n>_ names the fault situation replayed (legend in
// fault_scenarios.cc); VersionComparison_ rows ask every protocol version
// the same question, one sub-scenario per version and situation.
constexpr runner::Scenario kPhaseTwoScenarios[] = {
    RUNNER_SCENARIO(TestP02_EpochFencing_AllStaleTrafficRejected),
    RUNNER_SCENARIO(TestP02_AcceptedDeliveries_Tracked),
    RUNNER_SCENARIO(TestP02_S20_StaleTraffic_CommittedPrefixUnchanged),
    RUNNER_SCENARIO(TestP02_S6_NonConvergent_ExplicitStateTransition),
    RUNNER_SCENARIO(TestP02_S18_DelayedAck_ExplicitRejection),
    RUNNER_SCENARIO(TestP02_VersionComparison_BriefDisconnect),
    RUNNER_SCENARIO(TestP02_VersionComparison_BriefDisconnectActions),
    RUNNER_SCENARIO(TestP02_VersionComparison_TailChasing),
    RUNNER_SCENARIO(TestP02_VersionComparison_RestartRejoin),
    RUNNER_SCENARIO(TestP02_VersionComparison_V15RestartAddressInstability),
};

}  // namespace

// The span views a constant array with static storage, so it stays valid after the return; the
// array's order is the order in which main appends these scenarios to the catalogue.
std::span<const runner::Scenario> PhaseTwoScenarios() { return kPhaseTwoScenarios; }

}  // namespace clustercheck
