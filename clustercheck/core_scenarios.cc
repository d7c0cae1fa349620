// The core group: the safety rules of the cluster model. A
// quorum-committed write survives failover, an uncommitted write does not leak
// into the next primary, a lagging replica is repaired from the primary's log
// or from a snapshot plus the log tail, a fenced old primary changes nothing,
// and a recovery cut short by a restart can be run again safely. The last
// three check the recovery records that decide between replay and rebuild.
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <vector>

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
using distsim::NewCluster;
using distsim::NodeModel;
using distsim::RecoveryClass;
using distsim::RecoveryRecord;
using distsim::Write;

// Builds a quorum-commit cluster with primary "p". With the default two replicas, the scenarios
// below expect a write to commit when one replica is cut off and not to commit when both are.
std::unique_ptr<Cluster> quorumCluster(const std::vector<std::string>& replicas = {"r1", "r2"}) {
  return NewCluster(CommitMode::SyncQuorum, "p", replicas);
}

void TestQuorumCommitSurvivesPrimaryFailover(runner::T& t) {
  auto c = quorumCluster();
  const std::uint64_t lsn1 = c->CommitWrite(7);
  if (lsn1 != 1) t.Fatalf("unexpected lsn1=%d", lsn1);
  // The LSN returned by CommitWrite shows only that the write was numbered. The ticks let the
  // cluster run on, and the coordinator's CommittedLSN is what says the write is committed.
  c->TickN(4);
  if (c->Coordinator.CommittedLSN != lsn1) {
    t.Fatalf("expected committed lsn %d, got %d", lsn1, c->Coordinator.CommittedLSN);
  }
  // Stopping p before the promotion means that the committed write has to be recoverable from r1
  // itself.
  c->StopNode("p");
  if (auto err = c->Promote("r1")) t.Fatalf("promote: %v", err);
  if (auto err = c->AssertCommittedRecoverable("r1")) t.Fatal(err);
}

void TestUncommittedWriteNotPreservedAfterPrimaryLoss(runner::T& t) {
  auto c = quorumCluster();
  // Both links are cut before the write, so it has no way to reach a replica. Cutting them
  // afterwards could let a copy through and spoil the scenario.
  cutBoth(*c, "p", "r1");
  cutBoth(*c, "p", "r2");
  const std::uint64_t lsn1 = c->CommitWrite(4);
  if (lsn1 != 1) t.Fatalf("unexpected lsn1=%d", lsn1);
  c->TickN(4);
  // The write holds LSN 1, yet the committed LSN must stay at 0.
  if (c->Coordinator.CommittedLSN != 0) t.Fatalf("expected no committed lsn, got %d", c->Coordinator.CommittedLSN);
  c->StopNode("p");
  c->StartNode("r1");
  if (auto err = c->Promote("r1")) t.Fatalf("promote: %v", err);
  if (auto err = c->AssertCommittedRecoverable("r1")) t.Fatal(err);
  // Reads r1 at LSN 1, the number the lost write was given, so a leaked copy would show up as a
  // non-empty state.
  const BlockState got = mustNode(t, *c, "r1").Storage.StateAt(1);
  if (!got.empty()) t.Fatalf("uncommitted state leaked into promoted primary: %v", got);
}

void TestReplicaCatchupFromPrimaryWAL(runner::T& t) {
  auto c = quorumCluster();
  // With r2 cut off, p and r1 still commit LSNs 1 and 2, which leaves r2 a gap of exactly two
  // writes to fill.
  cutBoth(*c, "p", "r2");
  c->CommitWrite(1);
  c->TickN(4);
  c->CommitWrite(2);
  c->TickN(4);
  const std::uint64_t committed = c->Coordinator.CommittedLSN;
  if (committed != 2) t.Fatalf("expected committed lsn 2, got %d", committed);
  // Proves that r2 holds nothing before recovery. If it had received the writes anyway, the final
  // comparison would pass without testing the catch-up.
  if (const std::uint64_t flushed = mustNode(t, *c, "r2").Storage.FlushedLSN; flushed != 0) {
    t.Fatalf("expected r2 to lag, got flushed=%d", flushed);
  }
  healBoth(*c, "p", "r2");
  // Replay starts at 0, the flushed LSN just checked on r2, and ends at the committed LSN, 2.
  if (auto err = c->RecoverReplicaFromPrimary("r2", 0, committed)) t.Fatalf("recover replica: %v", err);
  // The expected state comes from the cluster's reference history and not from p, so an error
  // shared by p and r2 would still be noticed.
  const BlockState want = c->Reference.StateAt(committed);
  const BlockState got = mustNode(t, *c, "r2").Storage.StateAt(committed);
  if (!EqualState(got, want)) t.Fatalf("catchup mismatch: got=%v want=%v", got, want);
}

void TestReplicaRebuildFromSnapshotAndTail(runner::T& t) {
  auto c = quorumCluster();
  c->CommitWrite(7);
  c->TickN(4);
  c->CommitWrite(8);
  c->TickN(4);
  // The snapshot is taken at LSN 2, when blocks 7 and 8 have been written. LSN 3 then writes block
  // 7 again, so a rebuild that loaded the snapshot but skipped the log tail would leave block 7 at
  // its older write.
  const distsim::SnapshotState snap = mustPrimary(t, *c).Storage.TakeSnapshot("snap-2", 2);
  c->CommitWrite(7);
  c->TickN(4);
  // Replaces r2's storage with a new one. Replication has been running all along, and without this
  // r2 could match the reference before any rebuild.
  mustNode(t, *c, "r2").Storage = distsim::NewStorage();
  const std::uint64_t committed = c->Coordinator.CommittedLSN;
  if (auto err = c->RebuildReplicaFromSnapshot("r2", snap.ID, committed)) t.Fatalf("rebuild replica: %v", err);
  const BlockState want = c->Reference.StateAt(committed);
  const BlockState got = mustNode(t, *c, "r2").Storage.StateAt(committed);
  if (!EqualState(got, want)) t.Fatalf("rebuild mismatch: got=%v want=%v", got, want);
}

void TestPromotionUsesValidLineageNode(runner::T& t) {
  auto c = quorumCluster();
  c->CommitWrite(3);
  c->TickN(4);
  c->CommitWrite(5);
  c->TickN(4);
  c->StopNode("p");
  if (auto err = c->Promote("r2")) t.Fatalf("promote: %v", err);
  const std::uint64_t epoch = c->Coordinator.Epoch;
  // Promotion moves the coordinator to another epoch, and p, being stopped, must not follow. This
  // difference is what lets a returning primary be told from the current one, so r2 must carry the
  // new epoch and p must not.
  if (mustNode(t, *c, "p").Epoch == epoch) t.Fatalf("stopped primary should not auto-advance epoch");
  if (const std::uint64_t nodeEpoch = mustNode(t, *c, "r2").Epoch; nodeEpoch != epoch) {
    t.Fatalf("new primary epoch mismatch: node=%d coord=%d", nodeEpoch, epoch);
  }
  if (auto err = c->AssertCommittedRecoverable("r2")) t.Fatal(err);
}

void TestZombieOldPrimaryWritesAreFenced(runner::T& t) {
  auto c = quorumCluster();
  c->CommitWrite(3);
  c->TickN(4);
  c->StopNode("p");
  if (auto err = c->Promote("r1")) t.Fatalf("promote: %v", err);
  c->StartNode("p");
  // The two injected messages play the returned old primary and aim at different state: the write
  // at block 42 in r1's extent, the barrier ack at the committed LSN. Their 99 lies far above the
  // single committed write, so accepting either would be plain to see.
  c->InjectMessage(Message{MessageKind::Write, "p", "r1", 1, Write{99, 42, 99}, 0}, c->Now + 1);
  c->InjectMessage(Message{MessageKind::BarrierAck, "p", "r1", 1, Write{}, 99}, c->Now + 1);
  // Delivery is set for one tick from now, so two ticks carry the run past it before the checks.
  c->TickN(2);
  if (c->Coordinator.CommittedLSN != 1) {
    t.Fatalf("stale message changed committed lsn: got=%d", c->Coordinator.CommittedLSN);
  }
  const BlockState& extent = mustNode(t, *c, "r1").Storage.Extent;
  const auto block42 = extent.find(42);
  // A block absent from the extent reads as 0, so an untouched block 42 passes.
  const std::uint64_t got = block42 == extent.end() ? 0 : block42->second;
  if (got != 0) t.Fatalf("stale message mutated new primary extent: block42=%d", got);
}

void TestReservationExpiryAbortsCatchup(runner::T& t) {
  auto c = quorumCluster();
  cutBoth(*c, "p", "r2");
  // Commits LSNs 1 to 3 one at a time while r2 is cut off, giving the later recovery three records
  // to replay.
  for (std::uint64_t block = 1; block <= 3; ++block) {
    c->CommitWrite(block);
    c->TickN(4);
  }
  healBoth(*c, "p", "r2");
  const std::uint64_t committed = c->Coordinator.CommittedLSN;
  // The last argument is the time at which the reservation ends, two ticks from now. An error is
  // the wanted result here, so the test fails when none comes back.
  if (!c->RecoverReplicaFromPrimaryReserved("r2", 0, committed, c->Now + 2)) {
    t.Fatalf("expected reservation-expiry failure");
  }
  const std::uint64_t flushed = mustNode(t, *c, "r2").Storage.FlushedLSN;
  // Partial progress is allowed; flushed may be 0, 1 or 2. Reaching 3 would mean that recovery
  // finished in spite of the expired reservation.
  if (flushed >= c->Coordinator.CommittedLSN) {
    t.Fatalf("replica should not be fully caught up after expired reservation: flushed=%d committed=%d", flushed,
             c->Coordinator.CommittedLSN);
  }
}

void TestSyncQuorumContinuesWithOneLaggingReplica(runner::T& t) {
  auto c = quorumCluster();
  cutBoth(*c, "p", "r2");
  const std::uint64_t lsn = c->CommitWrite(9);
  c->TickN(4);
  // p and r1 are two nodes of three, enough for a quorum, so the cut to r2 must not hold the write
  // back.
  if (c->Coordinator.CommittedLSN != lsn) {
    t.Fatalf("expected quorum commit with one lagging replica, got committed=%d", c->Coordinator.CommittedLSN);
  }
}

void TestSyncAllBlocksWithOneLaggingReplica(runner::T& t) {
  // Same cut as in the quorum scenario above; only the commit mode differs, so the opposite
  // outcome comes from the mode alone.
  auto c = NewCluster(CommitMode::SyncAll, "p", {"r1", "r2"});
  cutBoth(*c, "p", "r2");
  const std::uint64_t lsn = c->CommitWrite(9);
  c->TickN(4);
  if (c->Coordinator.CommittedLSN >= lsn) {
    t.Fatalf("sync_all should not commit with one lagging replica: committed=%d", c->Coordinator.CommittedLSN);
  }
}

void TestSyncQuorumWithMixedReplicaStates(runner::T& t) {
  // A third replica makes four nodes. With r2 cut off, p, r1 and r3 remain, three of four and
  // still a majority.
  auto c = quorumCluster({"r1", "r2", "r3"});
  cutBoth(*c, "p", "r2");
  const std::uint64_t lsn = c->CommitWrite(9);
  c->TickN(4);
  if (c->Coordinator.CommittedLSN != lsn) {
    t.Fatalf("expected quorum commit with mixed replica states: committed=%d", c->Coordinator.CommittedLSN);
  }
}

void TestSyncAllBlocksWithMixedReplicaStates(runner::T& t) {
  auto c = NewCluster(CommitMode::SyncAll, "p", {"r1", "r2", "r3"});
  cutBoth(*c, "p", "r2");
  // The two replicas fail in different ways: r2 runs but is unreachable from p, while r3 is
  // stopped. Only r1 can still confirm the write, which is too little when all must.
  c->StopNode("r3");
  const std::uint64_t lsn = c->CommitWrite(9);
  c->TickN(4);
  if (c->Coordinator.CommittedLSN >= lsn) {
    t.Fatalf("sync_all should not commit with mixed replica states: committed=%d", c->Coordinator.CommittedLSN);
  }
}

void TestReplicaRestartDuringCatchupRestartsSafely(runner::T& t) {
  auto c = quorumCluster();
  cutBoth(*c, "p", "r2");
  for (std::uint64_t block = 1; block <= 3; ++block) {
    c->CommitWrite(block);
    c->TickN(4);
  }
  healBoth(*c, "p", "r2");
  // The final argument limits this run to one record, so it stops at LSN 1 of 3 and leaves r2
  // partly caught up when it restarts.
  auto [last, err] = c->RecoverReplicaFromPrimaryPartial("r2", 0, c->Coordinator.CommittedLSN, 1);
  if (err) t.Fatalf("partial catchup: %v", err);
  if (last != 1) t.Fatalf("expected partial catchup to reach lsn 1, got %d", last);
  c->StopNode("r2");
  c->StartNode("r2");
  // Resumes from what r2's storage reports after the restart and not from last, because only the
  // storage tells what survived. Resuming beyond it would leave a gap in the log.
  const std::uint64_t resumeFrom = mustNode(t, *c, "r2").Storage.FlushedLSN;
  if (auto restartErr = c->RecoverReplicaFromPrimary("r2", resumeFrom, c->Coordinator.CommittedLSN)) {
    t.Fatalf("restart catchup: %v", restartErr);
  }
  if (auto assertErr = c->AssertCommittedRecoverable("r2")) t.Fatal(assertErr);
}

void TestReplicaRestartDuringRebuildRestartsSafely(runner::T& t) {
  auto c = quorumCluster();
  c->CommitWrite(7);
  c->TickN(4);
  c->CommitWrite(8);
  c->TickN(4);
  const distsim::SnapshotState snap = mustPrimary(t, *c).Storage.TakeSnapshot("snap-2", 2);
  c->CommitWrite(7);
  c->TickN(4);
  c->CommitWrite(9);
  c->TickN(4);
  // The snapshot covers LSNs 1 and 2 and the tail holds 3 and 4. A limit of one tail record
  // therefore ends at LSN 3, one short of the committed LSN.
  auto [last, err] = c->RebuildReplicaFromSnapshotPartial("r2", snap.ID, c->Coordinator.CommittedLSN, 1);
  if (err) t.Fatalf("partial rebuild: %v", err);
  if (last != 3) t.Fatalf("expected partial rebuild to reach lsn 3, got %d", last);
  c->StopNode("r2");
  c->StartNode("r2");
  // Unlike the interrupted catch-up, this starts over from the same snapshot although r2 had
  // already reached LSN 3. The rebuild must therefore give the right state on top of partly
  // rebuilt storage.
  if (auto restartErr = c->RebuildReplicaFromSnapshot("r2", snap.ID, c->Coordinator.CommittedLSN)) {
    t.Fatalf("restart rebuild: %v", restartErr);
  }
  if (auto assertErr = c->AssertCommittedRecoverable("r2")) t.Fatal(assertErr);
}

void TestWALInlineRecordsAreRecoverable(runner::T& t) {
  // Each Write lists LSN, block and value. The final flag is false here and the records must still
  // count as recoverable, so the flag matters only for extent-referenced records.
  const std::vector<RecoveryRecord> records = {
      {Write{1, 7, 1}, RecoveryClass::WALInline, false},
      {Write{2, 7, 2}, RecoveryClass::WALInline, false},
  };
  if (!distsim::FullyRecoverable(records)) t.Fatalf("wal-inline records should be recoverable");
  const BlockState got = distsim::ApplyRecoveryRecords(records, 0, 2);
  // Both records write block 7, so the higher LSN must win: 1 is replaced by 2 and a single entry
  // remains.
  const BlockState want = {{7, 2}};
  if (!EqualState(got, want)) t.Fatalf("wal-inline recovery mismatch: got=%v want=%v", got, want);
}

void TestExtentReferencedResolvableRecordsAreRecoverable(runner::T& t) {
  const std::vector<RecoveryRecord> records = {
      {Write{1, 7, 1}, RecoveryClass::WALInline, false},
      {Write{2, 9, 2}, RecoveryClass::ExtentReferenced, true},
  };
  if (!distsim::FullyRecoverable(records)) t.Fatalf("resolvable extent-referenced records should be recoverable");
  const BlockState got = distsim::ApplyRecoveryRecords(records, 0, 2);
  // The extent-referenced write has to be applied as well as accepted: block 9 gets value 2 next
  // to block 7 from the inline record.
  const BlockState want = {{7, 1}, {9, 2}};
  if (!EqualState(got, want)) t.Fatalf("extent-referenced recovery mismatch: got=%v want=%v", got, want);
}

void TestExtentReferencedUnresolvableForcesRebuild(runner::T& t) {
  // Differs from the resolvable case only in the flag of the second record. One record that cannot
  // be resolved must make the whole set unrecoverable, even though the first is inline.
  const std::vector<RecoveryRecord> records = {
      {Write{1, 7, 1}, RecoveryClass::WALInline, false},
      {Write{2, 9, 2}, RecoveryClass::ExtentReferenced, false},
  };
  if (distsim::FullyRecoverable(records)) t.Fatalf("unresolvable extent-referenced records must not be recoverable");
}

// The order here is the run order, and a new scenario has to be added here to become part of the
// group.
constexpr runner::Scenario kCoreScenarios[] = {
    RUNNER_SCENARIO(TestQuorumCommitSurvivesPrimaryFailover),
    RUNNER_SCENARIO(TestUncommittedWriteNotPreservedAfterPrimaryLoss),
    RUNNER_SCENARIO(TestReplicaCatchupFromPrimaryWAL),
    RUNNER_SCENARIO(TestReplicaRebuildFromSnapshotAndTail),
    RUNNER_SCENARIO(TestPromotionUsesValidLineageNode),
    RUNNER_SCENARIO(TestZombieOldPrimaryWritesAreFenced),
    RUNNER_SCENARIO(TestReservationExpiryAbortsCatchup),
    RUNNER_SCENARIO(TestSyncQuorumContinuesWithOneLaggingReplica),
    RUNNER_SCENARIO(TestSyncAllBlocksWithOneLaggingReplica),
    RUNNER_SCENARIO(TestSyncQuorumWithMixedReplicaStates),
    RUNNER_SCENARIO(TestSyncAllBlocksWithMixedReplicaStates),
    RUNNER_SCENARIO(TestReplicaRestartDuringCatchupRestartsSafely),
    RUNNER_SCENARIO(TestReplicaRestartDuringRebuildRestartsSafely),
    RUNNER_SCENARIO(TestWALInlineRecordsAreRecoverable),
    RUNNER_SCENARIO(TestExtentReferencedResolvableRecordsAreRecoverable),
    RUNNER_SCENARIO(TestExtentReferencedUnresolvableForcesRebuild),
};

}  // namespace

// The span points into a namespace-scope array, so it stays valid for the whole run.
std::span<const runner::Scenario> CoreScenarios() { return kCoreScenarios; }

}  // namespace clustercheck
