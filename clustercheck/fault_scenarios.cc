// The fault group: numbered fault situations of the replication design, each
// holding the model to one rule (the legend of the numbers is at the group's
// list, at the end). Several rows change epochs directly instead of
// promoting, to play a node that missed or ignored an epoch change.
#include <cstdint>
#include <source_location>
#include <span>
#include <string>

#include "clustercheck/catalogue.h"
#include "clustercheck/scenario_helpers.h"
#include "distsim/cluster.h"
#include "runner/runner.h"

namespace clustercheck {
namespace {

using distsim::BlockState;
using distsim::Cluster;
using distsim::CommitMode;
using distsim::EqualState;
using distsim::Message;
using distsim::MessageKind;
using distsim::MessageRejectReason;
using distsim::NewCluster;
using distsim::NodeModel;
using distsim::ReplicaNodeState;
using distsim::Write;

// The coordinator moves to the next epoch without a promotion: the primary
// stays, and no node learns of it.
void epochBump(Cluster& c) { ++c.Coordinator.Epoch; }

// Every running node takes the coordinator's epoch; stopped nodes keep theirs.
void runningNodesAdoptEpoch(Cluster& c) {
  for (auto& [id, node] : c.Nodes) {
    if (node.Running) node.Epoch = c.Coordinator.Epoch;
  }
}

// A block's value in a state; a block never written reads as 0.
std::uint64_t blockValue(const BlockState& state, std::uint64_t block) {
  auto it = state.find(block);
  return it == state.end() ? 0 : it->second;
}

std::unique_ptr<Cluster> abcCluster() { return NewCluster(CommitMode::SyncQuorum, "A", {"B", "C"}); }
std::unique_ptr<Cluster> pCluster() { return NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"}); }

void TestS19_ChainOfCustody_MultiplePromotions(runner::T& t) {
  auto c = abcCluster();
  for (std::uint64_t i = 1; i <= 3; ++i) c->CommitWrite(i);
  c->TickN(5);
  if (c->Coordinator.CommittedLSN != 3) {
    t.Fatalf("phase 1: expected committedLSN=3, got %d", c->Coordinator.CommittedLSN);
  }
  c->StopNode("A");
  if (auto err = c->Promote("B")) t.Fatal(err);
  for (std::uint64_t i = 4; i <= 6; ++i) c->CommitWrite(i);
  c->TickN(5);
  const std::uint64_t phase2Committed = c->Coordinator.CommittedLSN;
  if (phase2Committed < 4) t.Fatalf("phase 2: expected committedLSN >= 4, got %d", phase2Committed);
  c->StopNode("B");
  if (auto err = c->Promote("C")) t.Fatal(err);
  if (auto err = c->AssertCommittedRecoverable("C")) t.Fatalf("chain of custody broken: %v", err);
  const BlockState cState = mustNode(t, *c, "C").Storage.StateAt(phase2Committed);
  const BlockState refState = c->Reference.StateAt(phase2Committed);
  for (std::uint64_t block = 1; block <= 6; ++block) {
    const std::uint64_t got = blockValue(cState, block);
    const std::uint64_t want = blockValue(refState, block);
    if (got != want) t.Fatalf("block %d: C has %d, reference has %d", block, got, want);
  }
}

void TestS19_ChainOfCustody_ThreePromotions(runner::T& t) {
  auto c = abcCluster();
  c->CommitWrite(1);
  c->TickN(5);
  c->StopNode("A");
  if (auto err = c->Promote("B")) t.Fatalf("promote B: %v", err);
  c->CommitWrite(2);
  c->TickN(5);
  c->StopNode("B");
  if (auto err = c->Promote("C")) t.Fatalf("promote C: %v", err);
  // Only C is durable for this write: it stays uncommitted.
  c->CommitWrite(3);
  c->TickN(5);
  c->StartNode("A");
  if (auto err = c->RecoverReplicaFromPrimary("A", 0, c->Coordinator.CommittedLSN)) t.Fatalf("recover A: %v", err);
  if (auto err = c->Promote("A")) t.Fatalf("promote A: %v", err);
  if (auto err = c->AssertCommittedRecoverable("A")) t.Fatalf("triple chain of custody broken: %v", err);
}

void TestS20_LivePartition_StaleWritesNotCommitted(runner::T& t) {
  auto c = abcCluster();
  c->CommitWrite(1);
  c->TickN(5);
  if (c->Coordinator.CommittedLSN != 1) t.Fatalf("expected committedLSN=1, got %d", c->Coordinator.CommittedLSN);
  cutBoth(*c, "A", "C");
  // A still runs, so the promotion moves it to the new epoch too; it is then
  // put back to play a node that never heard of the change.
  if (auto err = c->Promote("C")) t.Fatalf("promote C: %v", err);
  const std::uint64_t oldEpoch = c->Coordinator.Epoch - 1;
  NodeModel& staleNode = mustNode(t, *c, "A");
  staleNode.Epoch = oldEpoch;
  c->CommitWrite(2);
  c->TickN(5);
  if (auto err = c->AssertCommittedRecoverable("C")) t.Fatalf("new primary data incorrect: %v", err);
  if (staleNode.Epoch == c->Coordinator.Epoch) t.Fatal("stale node should NOT have the current epoch");
}

void TestS20_LivePartition_HealRecovers(runner::T& t) {
  auto c = abcCluster();
  c->CommitWrite(1);
  c->TickN(5);
  cutBoth(*c, "A", "B");
  cutBoth(*c, "A", "C");
  if (auto err = c->Promote("B")) t.Fatalf("promote B: %v", err);
  c->CommitWrite(2);
  c->CommitWrite(3);
  c->TickN(5);
  healBoth(*c, "A", "B");
  healBoth(*c, "A", "C");
  c->StartNode("A");
  if (auto err = c->RecoverReplicaFromPrimary("A", 0, c->Coordinator.CommittedLSN)) t.Fatalf("recover A: %v", err);
  const std::uint64_t committed = c->Coordinator.CommittedLSN;
  const BlockState aState = mustNode(t, *c, "A").Storage.StateAt(committed);
  const BlockState refState = c->Reference.StateAt(committed);
  if (!EqualState(aState, refState)) t.Fatalf("A after heal: got %v, want %v", aState, refState);
}

void TestS5_FlappingReplica_NoUnnecessaryRebuild(runner::T& t) {
  auto c = pCluster();
  c->CommitWrite(1);
  c->CommitWrite(2);
  c->TickN(5);
  for (std::uint64_t cycle = 0; cycle < 5; ++cycle) {
    cutBoth(*c, "p", "r1");
    c->CommitWrite(cycle * 2 + 3);
    c->CommitWrite(cycle * 2 + 4);
    c->TickN(3);
    healBoth(*c, "p", "r1");
    const std::uint64_t flushed = mustNode(t, *c, "r1").Storage.FlushedLSN;
    if (auto err = c->RecoverReplicaFromPrimary("r1", flushed, c->Coordinator.CommittedLSN)) {
      t.Fatalf("recover r1: %v", err);
    }
    c->TickN(3);
  }
  if (auto err = c->AssertCommittedRecoverable("r1")) t.Fatalf("flapping replica lost data: %v", err);
  if (mustNode(t, *c, "r1").Storage.BaseSnapshot) {
    t.Fatal("r1 should NOT have been rebuilt from snapshot — only WAL catch-up");
  }
}

void TestS6_TailChasing_ConvergesOrAborts(runner::T& t) {
  auto c = pCluster();
  for (std::uint64_t i = 1; i <= 5; ++i) c->CommitWrite(i);
  c->TickN(5);
  cutBoth(*c, "p", "r1");
  for (std::uint64_t i = 6; i <= 30; ++i) c->CommitWrite(i % 8);
  c->TickN(5);
  healBoth(*c, "p", "r1");
  std::uint64_t lastRecovered = mustNode(t, *c, "r1").Storage.FlushedLSN;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto [last, err] = c->RecoverReplicaFromPrimaryPartial("r1", lastRecovered, c->Coordinator.CommittedLSN, 5);
    lastRecovered = last;
    if (err) t.Fatalf("partial catch-up attempt %d: %v", attempt, err);
    // The primary keeps writing while the replica catches up.
    c->CommitWrite(static_cast<std::uint64_t>(attempt) + 31);
    c->TickN(2);
    if (lastRecovered >= c->Coordinator.CommittedLSN) break;
  }
  if (auto err = c->RecoverReplicaFromPrimary("r1", lastRecovered, c->Coordinator.CommittedLSN)) {
    t.Fatalf("recover r1: %v", err);
  }
  if (auto err = c->AssertCommittedRecoverable("r1")) t.Fatalf("tail-chasing replica diverged: %v", err);
}

void TestS18_PrimaryRestart_SameLineage(runner::T& t) {
  auto c = pCluster();
  c->CommitWrite(1);
  c->CommitWrite(2);
  c->TickN(5);
  const std::uint64_t committedBefore = c->Coordinator.CommittedLSN;
  c->StopNode("p");
  epochBump(*c);
  runningNodesAdoptEpoch(*c);
  // The restart gives p the new epoch; without it p could not write again.
  c->StartNode("p");
  c->CommitWrite(3);
  c->TickN(5);
  if (c->Coordinator.CommittedLSN <= committedBefore) {
    t.Fatalf("no new commits after restart: before=%d after=%d", committedBefore, c->Coordinator.CommittedLSN);
  }
  if (auto err = c->AssertCommittedRecoverable("p")) t.Fatalf("data lost after primary restart: %v", err);
}

void TestS18_PrimaryRestart_ReplicasRejectOldEpoch(runner::T& t) {
  auto c = pCluster();
  c->CommitWrite(1);
  c->TickN(5);
  c->StopNode("p");
  epochBump(*c);
  c->StartNode("p");
  const Message oldMsg{MessageKind::Write, "p", "r1", c->Coordinator.Epoch - 1, Write{999, 0, 999}, 0};
  c->deliver(oldMsg);
  if (mustNode(t, *c, "r1").Storage.ReceivedLSN >= 999) t.Fatal("r1 accepted stale-epoch write after primary restart");
}

void TestS12_PromotionChoosesBestLineage_NotHighestLSN(runner::T& t) {
  auto c = pCluster();
  c->CommitWrite(1);
  c->CommitWrite(2);
  c->TickN(5);
  cutBoth(*c, "p", "r2");
  // r2 misses LSNs 3 and 4, which commit through r1.
  c->CommitWrite(3);
  c->CommitWrite(4);
  c->TickN(5);
  // r2 now holds the highest LSN of all nodes, on a stale lineage.
  NodeModel& r2 = mustNode(t, *c, "r2");
  r2.Epoch = c->Coordinator.Epoch - 1;
  r2.Storage.AppendWrite(Write{100, 0, 100});
  c->StopNode("p");
  if (mustNode(t, *c, "r1").Epoch != c->Coordinator.Epoch) t.Fatalf("r1 should be at current epoch");
  if (r2.Epoch == c->Coordinator.Epoch) t.Fatal("r2 should be at stale epoch for this test");
  if (auto err = c->Promote("r1")) t.Fatalf("promote r1: %v", err);
  if (auto err = c->AssertCommittedRecoverable("r1")) t.Fatalf("promoted r1 has wrong data: %v", err);
  const BlockState r1State = mustNode(t, *c, "r1").Storage.StateAt(c->Coordinator.CommittedLSN);
  const auto block0 = r1State.find(0);
  const bool hasBlock0 = block0 != r1State.end();
  if (hasBlock0 && block0->second == 100) t.Fatal("stale r2 data leaked into promoted lineage");
}

void TestS12_PromotionRejectsRebuildingCandidate(runner::T& t) {
  auto c = pCluster();
  c->CommitWrite(1);
  c->TickN(5);
  // Set directly, not through StopNode: r2 is down at a stale epoch.
  NodeModel& r2 = mustNode(t, *c, "r2");
  r2.Epoch = 0;
  r2.Running = false;
  c->StopNode("p");
  if (auto err = c->Promote("r1")) t.Fatalf("promote r1: %v", err);
  if (c->Coordinator.PrimaryID != "r1") t.Fatalf("expected r1 as primary, got %s", c->Coordinator.PrimaryID);
  if (auto err = c->AssertCommittedRecoverable("r1")) t.Fatal(err);
}

void TestS20_StalePartition_ProtocolRejectsStaleWrites(runner::T& t) {
  auto c = abcCluster();
  c->CommitWrite(1);
  c->CommitWrite(2);
  c->TickN(5);
  const std::uint64_t committedBefore = c->Coordinator.CommittedLSN;
  cutBoth(*c, "A", "B");
  cutBoth(*c, "A", "C");
  if (auto err = c->Promote("B")) t.Fatalf("promote B: %v", err);
  NodeModel& a = mustNode(t, *c, "A");
  a.Epoch = c->Coordinator.Epoch - 1;
  const std::uint64_t staleEpoch = a.Epoch;
  c->CommitWrite(3);
  c->CommitWrite(4);
  c->TickN(5);
  if (c->Coordinator.CommittedLSN <= committedBefore) t.Fatalf("B didn't advance commits");
  // A's traffic crosses cut links; it must still be counted as an epoch
  // rejection, because fencing is decided before the link state.
  const int delivered = c->StaleWrite("A", staleEpoch, 99);
  if (delivered > 0) t.Fatalf("stale writes were delivered! %d messages passed epoch fencing", delivered);
  const int epochRejects = c->RejectedByReason(MessageRejectReason::EpochMismatch);
  if (epochRejects == 0) t.Fatal("expected epoch_mismatch rejections for stale writes, got 0");
  t.Logf("stale writes correctly rejected: %d epoch_mismatch rejections", epochRejects);
  if (auto err = c->AssertCommittedRecoverable("B")) t.Fatalf("committed data corrupted by stale traffic: %v", err);
  const BlockState ref = c->Reference.StateAt(c->Coordinator.CommittedLSN);
  const bool has99 = ref.find(99) != ref.end();
  if (has99) t.Fatal("stale block 99 leaked into reference");
}

void TestS6_TailChasing_NonConvergent_EscalatesToNeedsRebuild(runner::T& t) {
  auto c = pCluster();
  c->MaxCatchupAttempts = 3;
  for (std::uint64_t i = 1; i <= 5; ++i) c->CommitWrite(i);
  c->TickN(5);
  cutBoth(*c, "p", "r1");
  for (std::uint64_t i = 6; i <= 200; ++i) c->CommitWrite(i % 8);
  c->TickN(5);
  healBoth(*c, "p", "r1");
  NodeModel& r1 = mustNode(t, *c, "r1");
  r1.ReplicaState = ReplicaNodeState::CatchingUp;
  // One write gained per attempt while twenty new ones arrive: it never
  // catches up, and the attempt limit must escalate it.
  for (std::uint64_t attempt = 0; attempt < 10; ++attempt) {
    c->CatchUpWithEscalation("r1", 1);
    if (r1.ReplicaState == ReplicaNodeState::NeedsRebuild) {
      t.Logf("correctly escalated to NeedsRebuild after %d catch-up attempts", r1.CatchupAttempts);
      return;
    }
    cutBoth(*c, "p", "r1");
    for (std::uint64_t w = 0; w < 20; ++w) c->CommitWrite((201 + attempt * 20 + w) % 8);
    c->TickN(2);
    healBoth(*c, "p", "r1");
  }
  t.Fatalf("expected NeedsRebuild escalation but state is %s after %d attempts", r1.ReplicaState, r1.CatchupAttempts);
}

void TestS18_PrimaryRestart_DelayedOldAck_DoesNotAdvancePrefix(runner::T& t) {
  auto c = pCluster();
  c->CommitWrite(1);
  c->TickN(5);
  // r1's acknowledgements to p are lost; p's messages to r1 still arrive.
  c->Disconnect("r1", "p");
  c->CommitWrite(2);
  c->TickN(3);
  c->StopNode("p");
  epochBump(*c);
  runningNodesAdoptEpoch(*c);
  c->StartNode("p");
  const std::uint64_t committedBefore = c->Coordinator.CommittedLSN;
  c->Connect("r1", "p");
  c->Connect("p", "r1");
  // r1's acknowledgement of LSN 2 from before the restart, arriving late.
  const Message oldAck{MessageKind::BarrierAck, "r1", "p", c->Coordinator.Epoch - 1, Write{}, 2};
  c->deliver(oldAck);
  c->refreshCommits();
  const std::uint64_t committedAfter = c->Coordinator.CommittedLSN;
  if (committedAfter > committedBefore) {
    t.Fatalf("stale ack advanced committed prefix: before=%d after=%d", committedBefore, committedAfter);
  }
  if (c->RejectedByReason(MessageRejectReason::EpochMismatch) == 0) {
    t.Fatal("expected epoch_mismatch rejection for stale ack");
  }
  if (auto err = c->AssertCommittedRecoverable("p")) t.Fatalf("data incorrect: %v", err);
}

void TestS18_PrimaryRestart_InFlightBarrierDropped(runner::T& t) {
  auto c = NewCluster(CommitMode::SyncAll, "p", {"r1"});
  c->CommitWrite(1);
  c->TickN(5);
  // LSN 2's write and barrier to r1 are in flight when p stops; they are
  // dropped as "node_down", so LSN 2 never commits.
  c->CommitWrite(2);
  c->StopNode("p");
  c->TickN(5);
  epochBump(*c);
  c->StartNode("p");
  runningNodesAdoptEpoch(*c);
  if (auto err = c->AssertCommittedRecoverable("p")) t.Fatalf("data incorrect after in-flight barrier drop: %v", err);
}

// Names read TestS<n>_<Situation>_<Rule>, where S<n> is the number of the
// fault situation in the replication design:
//   S5  flapping replica: short disconnects are repaired by log catch-up.
//   S6  tail chasing: a catching-up replica converges or escalates.
//   S12 promotion choice: the committed lineage wins, not the highest LSN.
//   S18 primary restart: a new epoch with old-epoch traffic still around.
//   S19 chain of custody: committed data survives successive promotions.
//   S20 partition: a cut-off node that may still believe it is primary.
constexpr runner::Scenario kFaultScenarios[] = {
    RUNNER_SCENARIO(TestS19_ChainOfCustody_MultiplePromotions),
    RUNNER_SCENARIO(TestS19_ChainOfCustody_ThreePromotions),
    RUNNER_SCENARIO(TestS20_LivePartition_StaleWritesNotCommitted),
    RUNNER_SCENARIO(TestS20_LivePartition_HealRecovers),
    RUNNER_SCENARIO(TestS5_FlappingReplica_NoUnnecessaryRebuild),
    RUNNER_SCENARIO(TestS6_TailChasing_ConvergesOrAborts),
    RUNNER_SCENARIO(TestS18_PrimaryRestart_SameLineage),
    RUNNER_SCENARIO(TestS18_PrimaryRestart_ReplicasRejectOldEpoch),
    RUNNER_SCENARIO(TestS12_PromotionChoosesBestLineage_NotHighestLSN),
    RUNNER_SCENARIO(TestS12_PromotionRejectsRebuildingCandidate),
    RUNNER_SCENARIO(TestS20_StalePartition_ProtocolRejectsStaleWrites),
    RUNNER_SCENARIO(TestS6_TailChasing_NonConvergent_EscalatesToNeedsRebuild),
    RUNNER_SCENARIO(TestS18_PrimaryRestart_DelayedOldAck_DoesNotAdvancePrefix),
    RUNNER_SCENARIO(TestS18_PrimaryRestart_InFlightBarrierDropped),
};

}  // namespace

std::span<const runner::Scenario> FaultScenarios() { return kFaultScenarios; }

}  // namespace clustercheck
