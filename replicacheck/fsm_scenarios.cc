// The replica state-machine group: one replica state machine driven along
// its main paths (bootstrap, catch-up with promotion hold, rebuild, epoch
// change, lost reservation, in-sync progress). Each scenario builds one
// replica record, applies its events through mustApply (any rejection ends
// the scenario at the calling line) and checks the state and fields the path
// must reach.
#include <source_location>
#include <span>
#include <vector>

#include "fsmv2/fsm.h"
#include "replicacheck/catalogue.h"
#include "runner/runner.h"

namespace replicacheck {
namespace {

using fsmv2::Event;
using fsmv2::EventKind;
using fsmv2::State;

// Applies the event; a rejection is a fatal failure reported at the caller.
std::vector<fsmv2::Action> mustApply(runner::T& t, fsmv2::FSM& m, const Event& event,
                                     std::source_location caller = std::source_location::current()) {
  // The default argument for `caller` is evaluated where mustApply is called, so it names the
  // scenario's line, not this one. The helper value stays in a local so that it lives until the
  // function returns, past the Fatalf below.
  auto helper = t.Helper(caller);
  fsmv2::ApplyResult result = m.Apply(event);
  if (result.Err) t.Fatalf("apply %s: %v", event.Kind, result.Err);
  // `Actions` is a member of a local, which a plain return would copy; the explicit move avoids
  // that. The scenarios here drop the returned actions and judge the machine by its state and
  // fields.
  return std::move(result.Actions);
}

void TestFSMBootstrapToInSync(runner::T& t) {
  fsmv2::FSM m = fsmv2::New(7);
  mustApply(t, m, Event{.Kind = EventKind::BootstrapComplete, .ReplicaFlushedLSN = 10});
  // The flushed position must be the 10 carried by the event, and eligibility must come with
  // InSync in the same step.
  if (m.State != State::InSync || !m.IsSyncEligible() || m.ReplicaFlushedLSN != 10) {
    t.Fatalf("unexpected bootstrap result: state=%s eligible=%v lsn=%d", m.State, m.IsSyncEligible(),
             m.ReplicaFlushedLSN);
  }
}

// Positions and times in this path: flushed 5, target 20, progress to 20 with a hold until 30,
// then health reports at 29 and 30.
void TestFSMCatchupPromotionHoldFlow(runner::T& t) {
  fsmv2::FSM m = fsmv2::New(3);
  mustApply(t, m, Event{.Kind = EventKind::BootstrapComplete, .ReplicaFlushedLSN = 5});
  mustApply(t, m, Event{.Kind = EventKind::Disconnect});
  mustApply(t, m,
            Event{.Kind = EventKind::ReconnectCatchup,
                  .ReplicaFlushedLSN = 5,
                  .TargetLSN = 20,
                  .ReservationID = "r1",
                  .ReservationTTL = 100});
  if (m.State != State::CatchingUp) t.Fatalf("expected catching up, got %s", m.State);

  // Progress of 20 equals the target of 20, so catch-up is complete; the replica must still enter
  // the hold rather than go straight to InSync.
  mustApply(t, m, Event{.Kind = EventKind::CatchupProgress, .ReplicaFlushedLSN = 20, .PromotionHoldTill = 30});
  if (m.State != State::PromotionHold) t.Fatalf("expected promotion hold, got %s", m.State);

  // The hold ends at 30 inclusive: one tick earlier the replica must wait.
  mustApply(t, m, Event{.Kind = EventKind::PromotionHealthy, .Now = 29});
  // The report at 29 must be accepted without an error, since mustApply would end the scenario on
  // a rejection. Waiting therefore shows only as an unchanged state.
  if (m.State != State::PromotionHold) t.Fatalf("hold exited too early: %s", m.State);

  mustApply(t, m, Event{.Kind = EventKind::PromotionHealthy, .Now = 30});
  if (m.State != State::InSync || !m.IsSyncEligible()) {
    t.Fatalf("expected insync after hold, got %s eligible=%v", m.State, m.IsSyncEligible());
  }
}

// No bootstrap comes first here: Disconnect is applied to a newly made replica and must be
// accepted there too.
void TestFSMRebuildFlow(runner::T& t) {
  fsmv2::FSM m = fsmv2::New(11);
  mustApply(t, m, Event{.Kind = EventKind::Disconnect});
  mustApply(t, m, Event{.Kind = EventKind::ReconnectRebuild});
  // Reconnecting only records that a rebuild is needed; the separate StartRebuild event, which
  // brings the snapshot and reservation, begins it.
  if (m.State != State::NeedsRebuild) t.Fatalf("expected needs rebuild, got %s", m.State);

  mustApply(t, m,
            Event{.Kind = EventKind::StartRebuild,
                  .SnapshotID = "snap-1",
                  .SnapshotCpLSN = 100,
                  .ReservationID = "rr",
                  .ReservationTTL = 200});
  if (m.State != State::Rebuilding) t.Fatalf("expected rebuilding, got %s", m.State);

  // The base image brings the replica to the snapshot's checkpoint.
  mustApply(t, m, Event{.Kind = EventKind::RebuildBaseApplied, .TargetLSN = 140});
  // RebuildBaseApplied carries a target of 140 but no flushed position, so the 100 expected here
  // has to come from the checkpoint given with StartRebuild.
  if (m.State != State::CatchUpAfterRebuild || m.ReplicaFlushedLSN != 100) {
    t.Fatalf("unexpected rebuild-base state=%s lsn=%d", m.State, m.ReplicaFlushedLSN);
  }

  // From here the rebuild takes the same way out as a plain catch-up: 140 reaches the target, and
  // the report at 150 meets the inclusive end of the hold.
  mustApply(t, m, Event{.Kind = EventKind::CatchupProgress, .ReplicaFlushedLSN = 140, .PromotionHoldTill = 150});
  mustApply(t, m, Event{.Kind = EventKind::PromotionHealthy, .Now = 150});
  // The snapshot identifier must outlast the recovery and still be readable once the replica is in
  // sync.
  if (m.State != State::InSync || m.SnapshotID != "snap-1") {
    t.Fatalf("expected insync after rebuild, got state=%s snapshot=%q", m.State, m.SnapshotID);
  }
}

void TestFSMEpochChangeAbortsRecovery(runner::T& t) {
  fsmv2::FSM m = fsmv2::New(1);
  mustApply(t, m, Event{.Kind = EventKind::BootstrapComplete, .ReplicaFlushedLSN = 1});
  mustApply(t, m, Event{.Kind = EventKind::Disconnect});
  mustApply(t, m,
            Event{.Kind = EventKind::ReconnectCatchup,
                  .ReplicaFlushedLSN = 1,
                  .TargetLSN = 5,
                  .ReservationID = "r1",
                  .ReservationTTL = 99});
  // The epoch changes after catch-up has begun with reservation "r1" and before any progress
  // towards 5, so there is a recovery to abandon.
  mustApply(t, m, Event{.Kind = EventKind::EpochChanged, .Epoch = 2});
  if (m.State != State::Lagging || !m.RecoveryReservationID.empty()) {
    t.Fatalf("unexpected state after epoch change: state=%s reservation=%q eligible=%v", m.State,
             m.RecoveryReservationID, m.IsSyncEligible());
  }
}

void TestFSMReservationLostNeedsRebuild(runner::T& t) {
  fsmv2::FSM m = fsmv2::New(5);
  mustApply(t, m, Event{.Kind = EventKind::BootstrapComplete, .ReplicaFlushedLSN = 9});
  mustApply(t, m, Event{.Kind = EventKind::Disconnect});
  mustApply(t, m,
            Event{.Kind = EventKind::ReconnectCatchup,
                  .ReplicaFlushedLSN = 9,
                  .TargetLSN = 15,
                  .ReservationID = "r2",
                  .ReservationTTL = 80});
  mustApply(t, m, Event{.Kind = EventKind::RetentionLost});
  // Unlike the epoch change, which falls back to Lagging, losing the reservation during catch-up
  // must lead to a rebuild.
  if (m.State != State::NeedsRebuild) t.Fatalf("expected needs rebuild after reservation lost, got %s", m.State);
}

void TestFSMDurableProgressWhileInSync(runner::T& t) {
  fsmv2::FSM m = fsmv2::New(2);
  mustApply(t, m, Event{.Kind = EventKind::BootstrapComplete, .ReplicaFlushedLSN = 4});
  // No disconnect comes between the two events: the position moves from 4 to 8 while the state
  // must stay InSync.
  mustApply(t, m, Event{.Kind = EventKind::DurableProgress, .ReplicaFlushedLSN = 8});
  if (m.ReplicaFlushedLSN != 8 || m.State != State::InSync) {
    t.Fatalf("unexpected in-sync durable progress: state=%s lsn=%d", m.State, m.ReplicaFlushedLSN);
  }
}

// The scenario functions have internal linkage and are reached through this table, so a new one
// runs only once it is added here.
constexpr runner::Scenario kFSMScenarios[] = {
    RUNNER_SCENARIO(TestFSMBootstrapToInSync),
    RUNNER_SCENARIO(TestFSMCatchupPromotionHoldFlow),
    RUNNER_SCENARIO(TestFSMRebuildFlow),
    RUNNER_SCENARIO(TestFSMEpochChangeAbortsRecovery),
    RUNNER_SCENARIO(TestFSMReservationLostNeedsRebuild),
    RUNNER_SCENARIO(TestFSMDurableProgressWhileInSync),
};

}  // namespace

// The span refers to the table without copying it, which is valid after the return because the
// array has static storage.
std::span<const runner::Scenario> FSMScenarios() { return kFSMScenarios; }

}  // namespace replicacheck
