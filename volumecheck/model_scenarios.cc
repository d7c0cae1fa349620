// The volume-model group: volume models driven with volume events, checking
// replica states, admission gates, reconnect decisions and traces. Each
// scenario builds a volume model with primary "p1", applies volume events
// through mustApply (any rejection ends the scenario at the calling line) and
// checks what the gates, the planner or the trace say.
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "fsmv2/fsm.h"
#include "volumecheck/catalogue.h"
#include "runner/runner.h"
#include "volumefsm/model.h"
#include "volumefsm/recovery.h"
#include "volumefsm/scenario.h"

namespace volumecheck {
namespace {

using fsmv2::State;
using volumefsm::Event;
using volumefsm::EventKind;
using volumefsm::Mode;
using volumefsm::Model;
using volumefsm::RecoveryClass;
using volumefsm::RecoveryDecision;
using volumefsm::RecoveryDisposition;

// A planner that gives the same decision on every call, whatever it is asked.
class scriptedPlanner : public volumefsm::RecoveryPlanner {
 public:
  // Takes the decision by value and moves it in, so a scenario can pass a temporary and the
  // planner keeps its own copy.
  explicit scriptedPlanner(RecoveryDecision d) : decision(std::move(d)) {}
  // The replica id and both LSNs are ignored. Each call returns a copy of the stored decision, so
  // repeated calls agree; to change the answer, a scenario installs a new planner or uses
  // volumefsm::ScriptedRecoveryPlanner.
  RecoveryDecision PlanReconnect(const std::string&, std::uint64_t, std::uint64_t) override { return decision; }

  RecoveryDecision decision;
};

// Applies the event; a rejection is a fatal failure reported at the caller.
void mustApply(runner::T& t, Model& m, const Event& event,
               std::source_location caller = std::source_location::current()) {
  // The default argument is evaluated at each call site, so caller names the scenario's own line.
  // A wrapper around mustApply would have to take and pass on a location itself, or failures would
  // point into the wrapper. The result is kept in a named local because a discarded temporary
  // would be destroyed before Apply runs.
  auto helper = t.Helper(caller);
  if (base::Error err = m.Apply(event)) t.Fatalf("apply %s: %v", event.Kind, err);
}

// The state of replica `id`; an empty state when there is no such replica,
// so a check on it fails instead of reading a missing record.
State stateOf(const Model& m, const std::string& id) {
  const volumefsm::Replica* r = m.Replica(id);
  return r == nullptr ? State{} : r->FSM.State;
}

// For events that need only a kind and a replica id. Fields not named in the initializer keep
// Event's defaults, which holds for the other builders below too.
Event to(const std::string& id, const EventKind& kind) { return Event{.Kind = kind, .ReplicaID = id}; }

// Brings a replica into the model with a starting flushed LSN. The scenarios use it before a
// replica is expected to count towards a gate.
Event bootstrap(const std::string& id, std::uint64_t flushed) {
  return Event{.Kind = EventKind::BootstrapReplica, .ReplicaID = id, .ReplicaFlushedLSN = flushed};
}

// Fills the same fields as bootstrap and differs only in the kind: here flushed is the LSN up to
// which the replica is now durable, which is what the acknowledgement scenarios advance.
Event barrier(const std::string& id, std::uint64_t flushed) {
  return Event{.Kind = EventKind::BarrierCompleted, .ReplicaID = id, .ReplicaFlushedLSN = flushed};
}

// Carries the reservation in the event itself, so the scenario chooses it; the EvaluateReconnect
// scenarios get theirs from a planner instead. flushed and target have the same type, so swapping
// them compiles: reconnect("r1", 1, 10, ...) means r1 stands at 1 and must reach 10.
Event reconnect(const std::string& id, std::uint64_t flushed, std::uint64_t target, const std::string& reservation,
                std::uint64_t ttl) {
  return Event{.Kind = EventKind::ReplicaReconnect,
               .ReplicaID = id,
               .ReplicaFlushedLSN = flushed,
               .TargetLSN = target,
               .ReservationID = reservation,
               .ReservationTTL = ttl};
}

// cpLSN is the position of the snapshot the rebuild starts from, not the target; the target comes
// later with ReplicaRebuildBaseApplied. cpLSN and ttl are both integers, so keep the argument
// order in mind.
Event startRebuild(const std::string& id, const std::string& snapshot, std::uint64_t cpLSN,
                   const std::string& reservation, std::uint64_t ttl) {
  return Event{.Kind = EventKind::ReplicaStartRebuild,
               .ReplicaID = id,
               .SnapshotID = snapshot,
               .SnapshotCpLSN = cpLSN,
               .ReservationID = reservation,
               .ReservationTTL = ttl};
}

// Names no replica: the write moves the head, and replicas follow only through their own barrier
// or progress events.
Event writeCommitted(std::uint64_t lsn) { return Event{.Kind = EventKind::WriteCommitted, .LSN = lsn}; }

// The three steps of the trace scenarios: bootstrap at 1, write 10, barrier 10.
std::vector<volumefsm::ScenarioStep> bootstrapWriteBarrier() {
  // The step names are part of what is checked: TestFormatTraceIncludesReplicaStatesAndGates
  // searches the formatted trace for "bootstrap" and "barrier10".
  // TestRunScenarioProducesStateTrace depends on the number of steps and on the final LSN of 10.
  return {{"bootstrap", bootstrap("r1", 1)}, {"write10", writeCommitted(10)}, {"barrier10", barrier("r1", 10)}};
}

// Under sync_all one lagging replica is enough to close the write gate, even though r1 stays in
// sync.
void TestModelSyncAllBlocksOnLaggingReplica(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncAll, 1, {"r1", "r2"});
  mustApply(t, m, bootstrap("r1", 1));
  mustApply(t, m, bootstrap("r2", 1));
  // Shows the gate open first, so that the refusal below can only come from the disconnect and not
  // from an incomplete setup.
  if (!m.CanServeWrite()) t.Fatal("sync_all should serve when all replicas are in sync");
  mustApply(t, m, to("r2", EventKind::ReplicaDisconnect));
  if (m.CanServeWrite()) t.Fatal("sync_all should block when one required replica lags");
}

// Same setup and same disconnect as the sync_all scenario above, with the opposite result: p1 and
// r1 are two of three copies, which is a majority.
void TestModelSyncQuorumSurvivesOneLaggingReplica(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncQuorum, 1, {"r1", "r2"});
  mustApply(t, m, bootstrap("r1", 1));
  mustApply(t, m, bootstrap("r2", 1));
  mustApply(t, m, to("r2", EventKind::ReplicaDisconnect));
  if (!m.CanServeWrite()) t.Fatal("sync_quorum should still serve with primary + one in-sync replica");
}

// Walks one replica through the whole short-gap path: in sync, disconnected, catching up, in sync
// again. The write at 10 while r1 stands at 1 creates the gap that the reconnect then covers.
void TestModelCatchupFlowRestoresEligibility(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncAll, 1, {"r1"});
  mustApply(t, m, bootstrap("r1", 1));
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  mustApply(t, m, writeCommitted(10));
  mustApply(t, m, reconnect("r1", 1, 10, "res-1", 100));
  // Checks the middle state too; without it, a model that jumped straight back to in sync on
  // reconnect would pass.
  if (State s = stateOf(m, "r1"); s != State::CatchingUp) t.Fatalf("expected catching up, got %s", s);

  // The hold ends at 20 inclusive.
  mustApply(t, m,
            Event{.Kind = EventKind::ReplicaCatchupProgress, .ReplicaID = "r1", .ReplicaFlushedLSN = 10,
                  .HoldUntil = 20});
  // Now is exactly HoldUntil, the earliest moment at which promotion may succeed. Raising it to 21
  // would still pass but would no longer test the boundary.
  mustApply(t, m, Event{.Kind = EventKind::ReplicaPromotionHealthy, .ReplicaID = "r1", .Now = 20});
  if (State s = stateOf(m, "r1"); s != State::InSync) t.Fatalf("expected in sync, got %s", s);
  // The replica's state and the gate are checked separately: r1 is the only required replica, so
  // the gate must open again with it.
  if (!m.CanServeWrite()) t.Fatal("sync_all should serve after replica returns to in-sync");
}

// The long-gap path, where r1 is rebuilt from a snapshot instead of catching up from its own log.
// The event order matters, since mustApply ends the scenario at the first event the model rejects.
void TestModelLongGapRebuildFlow(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  mustApply(t, m, to("r1", EventKind::ReplicaNeedsRebuild));
  mustApply(t, m, startRebuild("r1", "snap1", 100, "rebuild-1", 200));
  // The snapshot stands at 100 and the target is 130, so a distance of 30 is left after the base
  // is applied. The progress event below closes it by reporting 130.
  mustApply(t, m, Event{.Kind = EventKind::ReplicaRebuildBaseApplied, .ReplicaID = "r1", .TargetLSN = 130});
  mustApply(t, m,
            Event{.Kind = EventKind::ReplicaCatchupProgress, .ReplicaID = "r1", .ReplicaFlushedLSN = 130,
                  .HoldUntil = 150});
  // As in the catch-up scenario, Now equals HoldUntil, here 150, so a rebuilt replica is promoted
  // at the same inclusive boundary.
  mustApply(t, m, Event{.Kind = EventKind::ReplicaPromotionHealthy, .ReplicaID = "r1", .Now = 150});
  if (State s = stateOf(m, "r1"); s != State::InSync) t.Fatalf("expected in sync after rebuild, got %s", s);
}

// Losing the lease must do two things in one event: mark the primary lost and stop a catch-up in
// progress. The reconnect puts r1 in catch-up first, so that there is something to fence.
void TestModelPrimaryLeaseLostFencesRecovery(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncAll, 1, {"r1"});
  mustApply(t, m, bootstrap("r1", 1));
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  mustApply(t, m, reconnect("r1", 1, 5, "res-2", 100));
  mustApply(t, m, Event{.Kind = EventKind::PrimaryLeaseLost});
  if (m.PrimaryState != volumefsm::PrimaryState::Lost) t.Fatalf("expected lost primary, got %s", m.PrimaryState);
  // Lagging, not NeedsRebuild: fencing cancels the attempt but leaves r1 able to reconnect later.
  if (State s = stateOf(m, "r1"); s != State::Lagging) t.Fatalf("expected lagging after fencing, got %s", s);
}

// Promotes r1 while r2 has never been bootstrapped, so the promotion must be accepted without
// every replica being in sync.
void TestModelPromoteReplicaChangesEpoch(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncQuorum, 1, {"r1", "r2"});
  mustApply(t, m, bootstrap("r1", 10));
  // Read before the promotion, so the check below asks for a rise of exactly one and does not
  // depend on the epoch the model starts with.
  const std::uint64_t oldEpoch = m.Epoch;
  mustApply(t, m, Event{.Kind = EventKind::PromoteReplica, .ReplicaID = "r1"});
  if (m.PrimaryID != "r1") t.Fatalf("expected promoted primary r1, got %s", m.PrimaryID);
  if (m.Epoch != oldEpoch + 1) t.Fatalf("expected epoch increment, got %d want %d", m.Epoch, oldEpoch + 1);
}

// With p1 there are four copies, so a majority is three. After r2 drops out, p1, r1 and r3 still
// make three, which leaves no room for a second loss.
void TestModelSyncQuorumWithThreeReplicasMixedStates(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncQuorum, 1, {"r1", "r2", "r3"});
  mustApply(t, m, bootstrap("r1", 1));
  mustApply(t, m, bootstrap("r2", 1));
  mustApply(t, m, bootstrap("r3", 1));
  mustApply(t, m, to("r2", EventKind::ReplicaDisconnect));
  if (!m.CanServeWrite()) t.Fatal("sync_quorum should serve with primary + two in-sync replicas out of RF=4");
}

// Fencing has to reach each replica whatever recovery it is in, so the scenario holds one in
// catch-up and one in rebuild at the moment of failover.
void TestModelFailoverFencesMixedReplicaStates(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncQuorum, 10, {"r1", "r2", "r3"});
  mustApply(t, m, bootstrap("r1", 8));
  mustApply(t, m, bootstrap("r2", 8));
  mustApply(t, m, bootstrap("r3", 6));
  // r1 in sync, r2 catching up, r3 rebuilding when the lease is lost.
  mustApply(t, m, to("r2", EventKind::ReplicaDisconnect));
  // r2 stands at 8 and aims for 12, and no progress event follows, so it is still catching up when
  // the lease goes.
  mustApply(t, m, reconnect("r2", 8, 12, "catch-r2", 100));
  mustApply(t, m, to("r3", EventKind::ReplicaDisconnect));
  mustApply(t, m, to("r3", EventKind::ReplicaNeedsRebuild));
  mustApply(t, m, startRebuild("r3", "snap-x", 6, "rebuild-r3", 200));
  mustApply(t, m, Event{.Kind = EventKind::PrimaryLeaseLost});
  mustApply(t, m, Event{.Kind = EventKind::PromoteReplica, .ReplicaID = "r1"});
  if (m.PrimaryID != "r1") t.Fatalf("expected r1 promoted, got %s", m.PrimaryID);
  // The states are read after both the lease loss and the promotion, so this does not tell which
  // event fenced them. TestModelPrimaryLeaseLostFencesRecovery covers the lease loss alone and
  // TestModelRebuildInterruptedByEpochChange the promotion alone.
  if (State s = stateOf(m, "r2"); s != State::Lagging) t.Fatalf("expected r2 fenced back to lagging, got %s", s);
  if (State s = stateOf(m, "r3"); s != State::Lagging) t.Fatalf("expected r3 fenced back to lagging, got %s", s);
}

// A promotion with no lease loss before it must also interrupt a rebuild. The promoted replica is
// r1 itself, the only one, and its record stays in the model so its state can still be read.
void TestModelRebuildInterruptedByEpochChange(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  mustApply(t, m, to("r1", EventKind::ReplicaNeedsRebuild));
  mustApply(t, m, startRebuild("r1", "snap-2", 100, "rebuild-2", 200));
  // Confirms the rebuild is under way; otherwise the Lagging check below could pass without
  // anything having been interrupted.
  if (State s = stateOf(m, "r1"); s != State::Rebuilding) t.Fatalf("expected rebuilding, got %s", s);
  mustApply(t, m, Event{.Kind = EventKind::PromoteReplica, .ReplicaID = "r1"});
  if (State s = stateOf(m, "r1"); s != State::Lagging) {
    t.Fatalf("expected lagging after epoch change fencing, got %s", s);
  }
}

// A rebuild has two phases, base copy and catch-up, and this loses the reservation in the second.
// The work done so far does not count: the replica must go back to needing a rebuild.
void TestModelReservationLostDuringCatchupAfterRebuild(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  mustApply(t, m, to("r1", EventKind::ReplicaNeedsRebuild));
  mustApply(t, m, startRebuild("r1", "snap-3", 50, "rebuild-3", 200));
  mustApply(t, m, Event{.Kind = EventKind::ReplicaRebuildBaseApplied, .ReplicaID = "r1", .TargetLSN = 80});
  // The target of 80 lies above the snapshot's 50, so applying the base is not the end and r1 must
  // enter the catch-up phase.
  if (State s = stateOf(m, "r1"); s != State::CatchUpAfterRebuild) {
    t.Fatalf("expected catch-up-after-rebuild, got %s", s);
  }
  mustApply(t, m, to("r1", EventKind::ReplicaReservationLost));
  if (State s = stateOf(m, "r1"); s != State::NeedsRebuild) {
    t.Fatalf("expected needs rebuild after reservation loss, got %s", s);
  }
}

// Acknowledgement depends on durability at the target LSN, not on being in sync: both replicas are
// bootstrapped at 5, yet LSN 10 may be acknowledged only when each has completed a barrier at 10.
// The gate is asked with none, one and two replicas durable.
void TestModelSyncAllBarrierAcknowledgeTargetLSN(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncAll, 1, {"r1", "r2"});
  mustApply(t, m, bootstrap("r1", 5));
  mustApply(t, m, bootstrap("r2", 5));
  mustApply(t, m, writeCommitted(10));
  if (m.CanAcknowledgeLSN(10)) {
    t.Fatal("sync_all should not acknowledge target LSN before barriers advance replica durability");
  }
  mustApply(t, m, barrier("r1", 10));
  if (m.CanAcknowledgeLSN(10)) t.Fatal("sync_all should still wait for second replica durability");
  mustApply(t, m, barrier("r2", 10));
  if (!m.CanAcknowledgeLSN(10)) {
    t.Fatal("sync_all should acknowledge once all required replicas are durable at target LSN");
  }
}

// The sync_quorum counterpart, with four copies and a majority of three. Counting the primary, LSN
// 9 is durable on one copy after the write, on two after r1's barrier and on three after r2's, and
// only the last is enough. r3 stays at 5 throughout.
void TestModelSyncQuorumBarrierAcknowledgeTargetLSN(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncQuorum, 1, {"r1", "r2", "r3"});
  mustApply(t, m, bootstrap("r1", 5));
  mustApply(t, m, bootstrap("r2", 5));
  mustApply(t, m, bootstrap("r3", 5));
  mustApply(t, m, writeCommitted(9));
  if (m.CanAcknowledgeLSN(9)) {
    t.Fatal("sync_quorum should not acknowledge before any replica reaches target durability");
  }
  mustApply(t, m, barrier("r1", 9));
  if (m.CanAcknowledgeLSN(9)) {
    t.Fatal("sync_quorum should still wait because RF=4 quorum needs primary + two durable replicas");
  }
  mustApply(t, m, barrier("r2", 9));
  if (!m.CanAcknowledgeLSN(9)) t.Fatal("sync_quorum should acknowledge with primary + two durable replicas in RF=4");
}

// Checks the reason together with the verdict, so a gate that gives the right answer on the wrong
// grounds fails as well.
void TestModelWriteAdmissionReasons(runner::T& t) {
  using volumefsm::AdmissionReason;
  Model m = volumefsm::New("p1", Mode::SyncAll, 1, {"r1"});
  volumefsm::AdmissionDecision d = m.WriteAdmission();
  // r1 is listed in the model but not yet bootstrapped, and sync_all requires it, so the refusal
  // must name the replica and not some other cause.
  if (d.Allowed || d.Reason != AdmissionReason::RequiredReplicaNotInSync) {
    t.Fatalf("unexpected admission before bootstrap: %+v", d);
  }
  mustApply(t, m, bootstrap("r1", 1));
  d = m.WriteAdmission();
  if (!d.Allowed || d.Reason != AdmissionReason::AllReplicasSyncEligible) {
    t.Fatalf("unexpected admission after bootstrap: %+v", d);
  }
}

// Leaves m.Planner alone, so the decision comes from the planner the model is created with.
// EvaluateReconnect both returns the decision and applies it, hence the check on r1's state with
// no further event.
void TestModelEvaluateReconnectUsesPlanner(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  mustApply(t, m, bootstrap("r1", 2));
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  auto [decision, err] = m.EvaluateReconnect("r1", 2, 8);
  if (err) t.Fatalf("evaluate reconnect: %v", err);
  if (decision.Disposition != RecoveryDisposition::Catchup) t.Fatalf("expected catchup decision, got %+v", decision);
  if (State s = stateOf(m, "r1"); s != State::CatchingUp) t.Fatalf("expected catching up, got %s", s);
}

// The same gap from 2 to 8 as in the scenario above, but with a planner that refuses catch-up, so
// the different outcome is due to the planner alone.
void TestModelEvaluateReconnectNeedsRebuildFromPlanner(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  // The model owns its planner through a unique_ptr; assigning a new one destroys the planner it
  // held before.
  m.Planner = std::make_unique<scriptedPlanner>(
      RecoveryDecision{.Disposition = RecoveryDisposition::NeedsRebuild, .Reason = "payload_not_resolvable"});
  mustApply(t, m, bootstrap("r1", 2));
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  auto [decision, err] = m.EvaluateReconnect("r1", 2, 8);
  if (err) t.Fatalf("evaluate reconnect: %v", err);
  // The reason text is compared too, since it shows that the scripted decision came through rather
  // than one the model reached by itself.
  if (decision.Disposition != RecoveryDisposition::NeedsRebuild || decision.Reason != "payload_not_resolvable") {
    t.Fatalf("unexpected decision: %+v", decision);
  }
  if (State s = stateOf(m, "r1"); s != State::NeedsRebuild) t.Fatalf("expected needs rebuild, got %s", s);
}

// What the planner adds beyond its disposition must survive: the recovery classes in the returned
// decision, and the reservation in the replica's own state machine.
void TestModelEvaluateReconnectCarriesRecoveryClasses(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  m.Planner = std::make_unique<scriptedPlanner>(RecoveryDecision{.Disposition = RecoveryDisposition::Catchup,
                                                                 .ReservationID = "extent-resv",
                                                                 .ReservationTTL = 42,
                                                                 .Reason = "extent_payload_resolvable",
                                                                 .Classes = {RecoveryClass::ExtentReferenced}});
  mustApply(t, m, bootstrap("r1", 3));
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  auto [decision, err] = m.EvaluateReconnect("r1", 3, 9);
  if (err) t.Fatalf("evaluate reconnect: %v", err);
  // Vector comparison covers length and order, so an extra or duplicated class fails as well.
  if (decision.Classes != std::vector<RecoveryClass>{RecoveryClass::ExtentReferenced}) {
    t.Fatalf("unexpected recovery classes: %+v", decision.Classes);
  }
  if (State s = stateOf(m, "r1"); s != State::CatchingUp) t.Fatalf("expected catching up, got %s", s);
  const volumefsm::Replica* r1 = m.Replica("r1");
  // A missing replica gives an empty reservation, which fails the comparison below instead of
  // dereferencing a null pointer.
  const std::string reservation = r1 == nullptr ? "" : r1->FSM.RecoveryReservationID;
  if (reservation != "extent-resv") t.Fatalf("expected reservation extent-resv, got %q", reservation);
}

// The answer for one replica with the same LSNs, 4 and 12, may differ between calls. The change is
// made by swapping the planner between the two evaluations.
void TestModelEvaluateReconnectCanChangeOverTime(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  mustApply(t, m, bootstrap("r1", 4));
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));

  m.Planner = std::make_unique<scriptedPlanner>(RecoveryDecision{.Disposition = RecoveryDisposition::Catchup,
                                                                 .ReservationID = "resv-1",
                                                                 .ReservationTTL = 10,
                                                                 .Reason = "temporarily_recoverable",
                                                                 .Classes = {RecoveryClass::WalInline}});
  auto [first, firstErr] = m.EvaluateReconnect("r1", 4, 12);
  if (firstErr) t.Fatalf("first evaluate reconnect: %v", firstErr);
  if (first.Disposition != RecoveryDisposition::Catchup) {
    t.Fatalf("expected catchup on first evaluation, got %+v", first);
  }
  // Ends the catch-up the first decision started. r1 moves to NeedsRebuild here, before the second
  // evaluation, which is why that evaluation has no state change left to make.
  mustApply(t, m, to("r1", EventKind::ReplicaReservationLost));
  if (State s = stateOf(m, "r1"); s != State::NeedsRebuild) {
    t.Fatalf("expected needs rebuild after reservation loss, got %s", s);
  }

  // The window has closed: the same replica now needs a rebuild, which it
  // is already waiting for, so nothing is applied.
  m.Planner = std::make_unique<scriptedPlanner>(
      RecoveryDecision{.Disposition = RecoveryDisposition::NeedsRebuild, .Reason = "recoverability_expired"});
  auto [second, secondErr] = m.EvaluateReconnect("r1", 4, 12);
  if (secondErr) t.Fatalf("second evaluate reconnect: %v", secondErr);
  if (second.Reason != "recoverability_expired") t.Fatalf("unexpected second decision: %+v", second);
}

// Runs the steps through RunScenario instead of mustApply, so a rejected step comes back as err,
// checked before the trace is read.
void TestRunScenarioProducesStateTrace(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncAll, 1, {"r1"});
  auto [trace, err] = volumefsm::RunScenario(m, bootstrapWriteBarrier());
  if (err) t.Fatalf("run scenario: %v", err);
  // Three steps give four snapshots, so adding a step to bootstrapWriteBarrier means changing this
  // number. The check also guarantees that trace.back() below has an element to return.
  if (trace.size() != 4) t.Fatalf("expected 4 snapshots, got %d", trace.size());
  const volumefsm::Snapshot& last = trace.back();
  if (last.HeadLSN != 10) t.Fatalf("expected head 10, got %d", last.HeadLSN);
  auto r1 = last.Replicas.find("r1");
  // A replica missing from the snapshot counts as flushed 0, which fails the check against 10
  // without dereferencing the end iterator.
  const std::uint64_t flushed = r1 == last.Replicas.end() ? 0 : r1->second.FlushedLSN;
  if (flushed != 10) t.Fatalf("expected replica flushed 10, got %d", flushed);
  if (!last.AckGate.Allowed) t.Fatalf("expected ack gate allowed at final step, got %+v", last.AckGate);
}

// Covers the same change of mind as TestModelEvaluateReconnectCanChangeOverTime, but with one
// planner that holds both decisions. The first call must give the first list entry and the second
// call the next, so the order of the list is the order of the evaluations.
void TestScriptedRecoveryPlannerChangesDecisionOverTime(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::BestEffort, 1, {"r1"});
  m.Planner = std::make_unique<volumefsm::ScriptedRecoveryPlanner>(std::vector<RecoveryDecision>{
      {.Disposition = RecoveryDisposition::Catchup,
       .ReservationID = "resv-a",
       .ReservationTTL = 10,
       .Reason = "recoverable_now",
       .Classes = {RecoveryClass::WalInline}},
      {.Disposition = RecoveryDisposition::NeedsRebuild, .Reason = "recoverability_expired"},
  });
  mustApply(t, m, bootstrap("r1", 4));
  mustApply(t, m, to("r1", EventKind::ReplicaDisconnect));
  auto [first, firstErr] = m.EvaluateReconnect("r1", 4, 12);
  if (firstErr) t.Fatalf("first reconnect: %v", firstErr);
  if (first.Disposition != RecoveryDisposition::Catchup) t.Fatalf("unexpected first decision: %+v", first);
  // Puts r1 in the state that fits the second decision: its catch-up is over before the planner
  // says a rebuild is needed.
  mustApply(t, m, to("r1", EventKind::ReplicaReservationLost));
  auto [second, secondErr] = m.EvaluateReconnect("r1", 4, 12);
  if (secondErr) t.Fatalf("second reconnect: %v", secondErr);
  if (second.Disposition != RecoveryDisposition::NeedsRebuild || second.Reason != "recoverability_expired") {
    t.Fatalf("unexpected second decision: %+v", second);
  }
}

// Pins the text format in pieces: step names, the write and ack gates with their reasons, and a
// replica's state with its flushed LSN. For example, r1 in sync after the barrier at 10 must print
// as "r1=InSync@10".
void TestFormatTraceIncludesReplicaStatesAndGates(runner::T& t) {
  Model m = volumefsm::New("p1", Mode::SyncAll, 1, {"r1"});
  auto [trace, err] = volumefsm::RunScenario(m, bootstrapWriteBarrier());
  if (err) t.Fatalf("run scenario: %v", err);
  const std::string text = volumefsm::FormatTrace(trace);
  for (const char* part : {"step=bootstrap", "write=true:all_replicas_sync_eligible", "step=barrier10",
                           "ack=true:all_replicas_durable", "r1=InSync@10"}) {
    // Each part may appear anywhere in the text, so neither the order of the parts nor the step a
    // gate belongs to is checked. The whole trace is printed on failure.
    if (text.find(part) == std::string::npos) t.Fatalf("trace missing %q:\n%s", part, text);
  }
}

// A scenario runs only if it is listed here, and the order here is the run order. The array has
// static storage, so the span that ModelScenarios returns stays valid for the whole program.
constexpr runner::Scenario kModelScenarios[] = {
    RUNNER_SCENARIO(TestModelSyncAllBlocksOnLaggingReplica),
    RUNNER_SCENARIO(TestModelSyncQuorumSurvivesOneLaggingReplica),
    RUNNER_SCENARIO(TestModelCatchupFlowRestoresEligibility),
    RUNNER_SCENARIO(TestModelLongGapRebuildFlow),
    RUNNER_SCENARIO(TestModelPrimaryLeaseLostFencesRecovery),
    RUNNER_SCENARIO(TestModelPromoteReplicaChangesEpoch),
    RUNNER_SCENARIO(TestModelSyncQuorumWithThreeReplicasMixedStates),
    RUNNER_SCENARIO(TestModelFailoverFencesMixedReplicaStates),
    RUNNER_SCENARIO(TestModelRebuildInterruptedByEpochChange),
    RUNNER_SCENARIO(TestModelReservationLostDuringCatchupAfterRebuild),
    RUNNER_SCENARIO(TestModelSyncAllBarrierAcknowledgeTargetLSN),
    RUNNER_SCENARIO(TestModelSyncQuorumBarrierAcknowledgeTargetLSN),
    RUNNER_SCENARIO(TestModelWriteAdmissionReasons),
    RUNNER_SCENARIO(TestModelEvaluateReconnectUsesPlanner),
    RUNNER_SCENARIO(TestModelEvaluateReconnectNeedsRebuildFromPlanner),
    RUNNER_SCENARIO(TestModelEvaluateReconnectCarriesRecoveryClasses),
    RUNNER_SCENARIO(TestModelEvaluateReconnectCanChangeOverTime),
    RUNNER_SCENARIO(TestRunScenarioProducesStateTrace),
    RUNNER_SCENARIO(TestScriptedRecoveryPlannerChangesDecisionOverTime),
    RUNNER_SCENARIO(TestFormatTraceIncludesReplicaStatesAndGates),
};

}  // namespace

// Defined outside the unnamed namespace because main.cc links to it through catalogue.h. It
// returns a view and copies nothing; main.cc copies the entries into its own vector.
std::span<const runner::Scenario> ModelScenarios() { return kModelScenarios; }

}  // namespace volumecheck
