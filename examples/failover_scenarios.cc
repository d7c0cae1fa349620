// The failover group: a committed write survives the loss of the primary in
// both synchronous commit modes, and a replica stops counting towards
// durability once the epoch changes under it.
#include <cstdint>
#include <span>

#include "base/error.h"
#include "catalogue.h"
#include "distsim/cluster.h"
#include "fsmv2/fsm.h"
#include "runner/runner.h"

namespace examplecheck {
namespace {

using distsim::CommitMode;

// Runs the same failover once per commit mode, each on a fresh cluster and as a subtest named
// after the mode.
void TestCommittedWriteSurvivesPromotion(runner::T& t) {
  for (const CommitMode& mode : {CommitMode::SyncQuorum, CommitMode::SyncAll}) {
    t.Run(mode.String(), [&mode](runner::T& t) {
      auto cluster = distsim::NewCluster(mode, "p", {"r1", "r2"});
      const std::uint64_t lsn = cluster->CommitWrite(7);
      cluster->TickN(5);
      // The write must be committed before the primary stops; otherwise the promotion would be
      // tested with an uncommitted write, which is no evidence about committed ones.
      if (cluster->Coordinator.CommittedLSN < lsn) {
        t.Fatalf("LSN %d not committed after 5 ticks (committed %d)", lsn, cluster->Coordinator.CommittedLSN);
      }
      cluster->StopNode("p");
      if (base::Error err = cluster->Promote("r1")) t.Fatalf("promote r1: %v", err);
      // Promotion succeeding is not enough: this last step asks whether r1, now in office, can
      // still recover what was committed.
      if (base::Error err = cluster->AssertCommittedRecoverable("r1")) t.Fatal(err);
    });
  }
}

// Drives the replica's state machine alone, without a cluster, so the epoch change is the only
// event after bootstrap that can affect eligibility.
void TestReplicaLeavesSyncOnEpochChange(runner::T& t) {
  fsmv2::FSM replica = fsmv2::New(1);
  fsmv2::ApplyResult result =
      replica.Apply(fsmv2::Event{.Kind = fsmv2::EventKind::BootstrapComplete, .ReplicaFlushedLSN = 3});
  if (result.Err) t.Fatalf("bootstrap: %v", result.Err);
  result = replica.Apply(fsmv2::Event{.Kind = fsmv2::EventKind::EpochChanged, .Epoch = 2});
  if (result.Err) t.Fatalf("epoch change: %v", result.Err);
  if (replica.IsSyncEligible()) t.Fatalf("replica still counts after an epoch change: state %s", replica.State);
}

// Array order is run order within the group.
constexpr runner::Scenario kFailoverScenarios[] = {
    RUNNER_SCENARIO(TestCommittedWriteSurvivesPromotion),
    RUNNER_SCENARIO(TestReplicaLeavesSyncOnEpochChange),
};

}  // namespace

// The span points into a constant with static storage, so it stays valid after the call.
std::span<const runner::Scenario> FailoverScenarios() { return kFailoverScenarios; }

}  // namespace examplecheck
