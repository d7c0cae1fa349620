// Checks the volume model: the admission gates as a table over mode, required
// replicas and replica states; the translation of every replica kind against
// the replica state machine driven directly; the volume-level kinds; the
// planners and reconnect evaluation; snapshots, traces and the step runner.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "fsmv2/fsm.h"
#include "volumefsm/model.h"
#include "volumefsm/recovery.h"
#include "volumefsm/scenario.h"

namespace volumefsm {
namespace {

using fsmv2::State;

// Records are compared as printed text, so one EXPECT_EQ covers each field the formatter prints,
// and a mismatch shows both sides in full.
std::string Dump(const fsmv2::FSM& m) { return base::Sprintf("%+v", m); }
std::string Dump(const RecoveryDecision& d) { return base::Sprintf("%+v", d); }
std::string Dump(const AdmissionDecision& d) { return base::Sprintf("%+v", d); }

// The whole observable model (planner aside) in one comparable line.
std::string Dump(const Model& m) {
  // The required list is printed in its own order, so a reordering counts as a change just as an
  // added or dropped identifier does.
  std::string text = base::Sprintf("%d %s %s %s %d %d %v", m.Epoch, m.PrimaryID, m.PrimaryState, m.Mode, m.HeadLSN,
                                   m.CheckpointLSN, m.RequiredReplicaIDs);
  // The map iterates in key order, so equal models give equal text. Key and record ID are both
  // printed, which exposes a record filed under another replica's identifier.
  for (const auto& [id, r] : m.Replicas) text += " " + id + "=" + r.ID + Dump(r.FSM);
  return text;
}

// Puts replica `id` of `m` directly into `state` at `flushed` (white-box).
void Force(Model& m, const std::string& id, const State& state, std::uint64_t flushed) {
  // The lookup result is dereferenced without a check, so `id` must be one of the identifiers
  // given to New.
  fsmv2::FSM& fsm = m.Replica(id)->FSM;
  // Just these two fields are overwritten. Epoch, barrier and reservation fields keep their
  // earlier values, which is enough for the gates: they look at the state and the flushed LSN.
  fsm.State = state;
  fsm.ReplicaFlushedLSN = flushed;
}

// Leaves every LSN, time and reservation at zero or empty, so it suits kinds that carry nothing
// but an address, such as ReplicaDisconnect.
Event To(const std::string& id, const EventKind& kind) { return Event{.Kind = kind, .ReplicaID = id}; }

// --- Admission gates --------------------------------------------------------

struct Copy {
  State state;
  std::uint64_t flushed;
};

// Each row gets a fresh model whose replicas are forced into the listed states. Both gates are
// then asked, and their reasons are compared as well as their flags, so a gate that gives the
// right answer on the wrong ground still fails.
TEST(AdmissionTest, GatesByModeRequiredReplicasAndStates) {
  const State kIn = State::InSync;
  struct Case {
    std::string name;
    volumefsm::Mode mode;
    bool primaryLost;
    std::vector<Copy> replicas;  // r1, r2, ... in order
    // Passed to the ack gate alone; the write gate takes no LSN. That is why a row can expect an
    // open write gate and a closed ack gate.
    std::uint64_t target;
    AdmissionDecision write;
    AdmissionDecision ack;
  };
  using R = AdmissionReason;
  // The quorum rows follow from (required + 1) / 2 + 1 with the primary as one copy. Three
  // replicas need 3 copies: at target 9, flushed LSNs 9, 5, 5 give 1 + 1 = 2 and the ack gate
  // closes, while 9, 9, 5 give 2 + 1 = 3 and it opens. Two replicas need 2, so one in sync is
  // enough. A PromotionHold replica at 20 does not count for target 10, because the state is
  // required as well as the LSN.
  const std::vector<Case> cases = {
      {"best effort ignores replicas", Mode::BestEffort, false, {{State::Lagging, 0}}, 10,
       {true, R::BestEffortLocalDurable}, {true, R::BestEffortLocalDurable}},
      {"sync_all without replicas", Mode::SyncAll, false, {}, 10,
       {true, R::AllReplicasSyncEligible}, {true, R::AllReplicasDurable}},
      {"sync_all with a bootstrapping replica", Mode::SyncAll, false, {{State::Bootstrapping, 10}}, 10,
       {false, R::RequiredReplicaNotInSync}, {false, R::RequiredReplicaNotDurable}},
      {"sync_all all in sync at the target", Mode::SyncAll, false, {{kIn, 10}, {kIn, 12}}, 10,
       {true, R::AllReplicasSyncEligible}, {true, R::AllReplicasDurable}},
      {"sync_all one below the target", Mode::SyncAll, false, {{kIn, 10}, {kIn, 9}}, 10,
       {true, R::AllReplicasSyncEligible}, {false, R::RequiredReplicaNotDurable}},
      {"sync_all promotion hold past the target is not durable", Mode::SyncAll, false,
       {{kIn, 10}, {State::PromotionHold, 20}}, 10,
       {false, R::RequiredReplicaNotInSync}, {false, R::RequiredReplicaNotDurable}},
      {"sync_quorum without replicas", Mode::SyncQuorum, false, {}, 10,
       {true, R::QuorumSyncEligible}, {true, R::QuorumDurable}},
      {"sync_quorum one replica lagging", Mode::SyncQuorum, false, {{State::Lagging, 10}}, 10,
       {false, R::QuorumNotAvailable}, {false, R::DurableQuorumNotAvailable}},
      {"sync_quorum one replica in sync", Mode::SyncQuorum, false, {{kIn, 10}}, 10,
       {true, R::QuorumSyncEligible}, {true, R::QuorumDurable}},
      {"sync_quorum two replicas one in sync", Mode::SyncQuorum, false, {{kIn, 10}, {State::Lagging, 10}}, 10,
       {true, R::QuorumSyncEligible}, {true, R::QuorumDurable}},
      {"sync_quorum two replicas none in sync", Mode::SyncQuorum, false,
       {{State::CatchingUp, 10}, {State::Lagging, 10}}, 10,
       {false, R::QuorumNotAvailable}, {false, R::DurableQuorumNotAvailable}},
      {"sync_quorum three replicas two in sync", Mode::SyncQuorum, false,
       {{kIn, 10}, {State::Lagging, 10}, {kIn, 10}}, 10,
       {true, R::QuorumSyncEligible}, {true, R::QuorumDurable}},
      {"sync_quorum three replicas one in sync", Mode::SyncQuorum, false,
       {{kIn, 10}, {State::Lagging, 10}, {State::NeedsRebuild, 10}}, 10,
       {false, R::QuorumNotAvailable}, {false, R::DurableQuorumNotAvailable}},
      {"sync_quorum three in sync one durable", Mode::SyncQuorum, false, {{kIn, 9}, {kIn, 5}, {kIn, 5}}, 9,
       {true, R::QuorumSyncEligible}, {false, R::DurableQuorumNotAvailable}},
      {"sync_quorum three in sync two durable", Mode::SyncQuorum, false, {{kIn, 9}, {kIn, 9}, {kIn, 5}}, 9,
       {true, R::QuorumSyncEligible}, {true, R::QuorumDurable}},
      {"unknown mode", Mode{"sync_most"}, false, {{kIn, 10}}, 10, {false, R::UnknownMode}, {false, R::UnknownMode}},
      {"empty mode", Mode{""}, false, {}, 0, {false, R::UnknownMode}, {false, R::UnknownMode}},
      {"lost primary, best effort", Mode::BestEffort, true, {}, 0,
       {false, R::PrimaryNotServing}, {false, R::PrimaryNotServing}},
      {"lost primary, sync_all all in sync", Mode::SyncAll, true, {{kIn, 10}}, 10,
       {false, R::PrimaryNotServing}, {false, R::PrimaryNotServing}},
      {"lost primary beats unknown mode", Mode{"sync_most"}, true, {}, 0,
       {false, R::PrimaryNotServing}, {false, R::PrimaryNotServing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    // Identifiers are numbered from r1 in row order, so index i names the same replica in `ids`
    // and in `c.replicas`.
    for (std::size_t i = 0; i < c.replicas.size(); ++i) ids.push_back("r" + std::to_string(i + 1));
    Model m = New("p1", c.mode, 1, ids);
    for (std::size_t i = 0; i < c.replicas.size(); ++i) Force(m, ids[i], c.replicas[i].state, c.replicas[i].flushed);
    // The field is set directly because a PrimaryLeaseLost event would also move InSync replicas
    // to Lagging. The row with a lost primary and all replicas in sync could then not show that
    // the primary's state alone closes the gates.
    if (c.primaryLost) m.PrimaryState = PrimaryState::Lost;
    // Taken after all forcing is done, so a later difference can come only from the gate calls.
    const std::string before = Dump(m);

    EXPECT_EQ(Dump(m.WriteAdmission()), Dump(c.write));
    EXPECT_EQ(Dump(m.AckAdmission(c.target)), Dump(c.ack));
    // The boolean shortcuts must agree with the Allowed flag of the full decisions, including on
    // the rows where a gate is closed by an unknown mode or a lost primary.
    EXPECT_EQ(m.CanServeWrite(), c.write.Allowed);
    EXPECT_EQ(m.CanAcknowledgeLSN(c.target), c.ack.Allowed);
    EXPECT_EQ(Dump(m), before) << "a gate changed the model";
  }
}

TEST(AdmissionTest, DecisionPrintsFieldNames) {
  // The gate table prints both the actual and the expected decision through the same formatter, so
  // a field missing from the output would go unnoticed there. Comparing with literal text pins the
  // field names, their order and the unquoted reason.
  EXPECT_EQ(base::Sprintf("%+v", AdmissionDecision{false, AdmissionReason::RequiredReplicaNotInSync}),
            "{Allowed:false Reason:required_replica_not_in_sync}");
}

TEST(CountTest, OnlyListedReplicasCount) {
  // The repeated r1 yields two map entries but three list entries. The counts below walk the list,
  // not the map.
  Model m = New("p1", Mode::SyncQuorum, 1, {"r1", "r2", "r1"});
  EXPECT_EQ(m.Replicas.size(), 2u);
  EXPECT_EQ(m.RequiredReplicaIDs, (std::vector<std::string>{"r1", "r2", "r1"}));
  Force(m, "r1", State::InSync, 7);
  Force(m, "r2", State::InSync, 3);
  EXPECT_EQ(m.SyncEligibleCount(), 3) << "a listed duplicate counts twice";
  // r1 at 7 reaches 5 and is listed twice, giving 2; r2 at 3 falls short.
  EXPECT_EQ(m.DurableReplicaCount(5), 2);
  // A target of 0 is met by any flushed LSN, so the durable count equals the eligible count.
  EXPECT_EQ(m.DurableReplicaCount(0), 3);

  // A listed identifier without a replica, and a replica that is not listed.
  m.RequiredReplicaIDs = {"r1", "ghost"};
  // r2 is still InSync in the map but no longer listed, and ghost is listed but has no replica, so
  // r1 is left as the one that counts.
  EXPECT_EQ(m.SyncEligibleCount(), 1);
  EXPECT_EQ(m.DurableReplicaCount(0), 1);
}

// The division truncates, so the quorum grows with every second replica: (0+1)/2+1 = 1, (1+1)/2+1
// = 2, (2+1)/2+1 = 2, (3+1)/2+1 = 3, (4+1)/2+1 = 3.
TEST(CountTest, QuorumCountsThePrimary) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 1}, {{"r1"}, 2}, {{"r1", "r2"}, 2}, {{"r1", "r2", "r3"}, 3}, {{"a", "b", "c", "d"}, 3}};
  for (const auto& [ids, quorum] : cases) {
    SCOPED_TRACE(ids.size());
    EXPECT_EQ(New("p", Mode::SyncQuorum, 1, ids).Quorum(), quorum);
  }
}

// --- Apply ------------------------------------------------------------------

TEST(ApplyTest, NewModel) {
  // The identifiers are given out of sorted order so that the required list, which keeps the
  // caller's order, can be told apart from the map, which sorts them.
  Model m = New("p1", Mode::SyncAll, 4, {"r2", "r1"});
  EXPECT_EQ(m.PrimaryState, PrimaryState::Serving);
  EXPECT_EQ(m.RequiredReplicaIDs, (std::vector<std::string>{"r2", "r1"}));
  ASSERT_NE(m.Replica("r1"), nullptr);
  EXPECT_EQ(m.Replica("r1")->ID, "r1");
  // Epoch 4 differs from the default, so a state machine started without the volume's epoch would
  // not match.
  EXPECT_EQ(Dump(m.Replica("r1")->FSM), Dump(fsmv2::New(4)));
  EXPECT_EQ(m.Replica("r3"), nullptr);
  ASSERT_NE(m.Planner, nullptr);
  // The installed planner is recognised by its answer rather than its type: flushed 1 below target
  // 2 gives the static planner's catch-up reason.
  EXPECT_EQ(m.Planner->PlanReconnect("r1", 1, 2).Reason, "static_recoverable_window");
}

TEST(ApplyTest, WriteCommittedAlwaysAdvancesHead) {
  Model m = New("p1", Mode::BestEffort, 1, {});
  // Pairs of committed LSN and expected head, applied in order to one model. An LSN above the head
  // becomes the head; one at or below it moves the head up by one. So 0 after 10 gives 11, 5 gives
  // 12, 12 equal to the head gives 13, and 20 is taken as it is.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {{10, 10}, {0, 11}, {5, 12}, {12, 13}, {20, 20}};
  for (const auto& [lsn, head] : steps) {
    SCOPED_TRACE(lsn);
    ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::WriteCommitted, .LSN = lsn}));
    EXPECT_EQ(m.HeadLSN, head);
  }
}

TEST(ApplyTest, CheckpointOnlyMovesForward) {
  Model m = New("p1", Mode::BestEffort, 1, {});
  ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::CheckpointAdvanced, .CheckpointLSN = 8}));
  // The lower report succeeds without effect. The head is still 0 throughout, so a checkpoint is
  // not capped by it either.
  ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::CheckpointAdvanced, .CheckpointLSN = 3}));
  EXPECT_EQ(m.CheckpointLSN, 8u);
}

TEST(ApplyTest, LeaseLossAndPromotionFenceEveryReplica) {
  // The four replicas cover an in-sync one, two in the middle of recovery and one that already
  // needs a rebuild, since the epoch change treats the last differently.
  Model m = New("p1", Mode::SyncQuorum, 10, {"r1", "r2", "r3", "r4"});
  Force(m, "r1", State::InSync, 8);
  Force(m, "r2", State::CatchingUp, 8);
  Force(m, "r3", State::Rebuilding, 6);
  Force(m, "r4", State::NeedsRebuild, 2);

  // The ReplicaID is set although this kind does not use it: PrimaryID must stay p1 until a
  // promotion replaces it.
  ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::PrimaryLeaseLost, .ReplicaID = "r1"}));
  EXPECT_EQ(m.PrimaryState, PrimaryState::Lost);
  EXPECT_EQ(m.PrimaryID, "p1");
  EXPECT_EQ(m.Epoch, 11u);
  // The first three fall back to Lagging, whereas NeedsRebuild is kept, so losing the lease does
  // not cancel a pending rebuild. The same table is checked again after the promotion, which finds
  // nothing further to demote.
  const std::vector<std::pair<std::string, State>> afterLoss = {
      {"r1", State::Lagging}, {"r2", State::Lagging}, {"r3", State::Lagging}, {"r4", State::NeedsRebuild}};
  for (const auto& [id, state] : afterLoss) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m.Replica(id)->FSM.State, state);
    EXPECT_EQ(m.Replica(id)->FSM.Epoch, 11u);
  }

  // The epoch moves a second time, 11 to 12, and every replica follows, including r1 itself:
  // becoming primary neither removes its record nor changes its Lagging state.
  ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::PromoteReplica, .ReplicaID = "r1"}));
  EXPECT_EQ(m.PrimaryID, "r1");
  EXPECT_EQ(m.PrimaryState, PrimaryState::Serving);
  EXPECT_EQ(m.Epoch, 12u);
  EXPECT_EQ(m.RequiredReplicaIDs.size(), 4u) << "the promoted replica stays listed";
  for (const auto& [id, state] : afterLoss) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m.Replica(id)->FSM.State, state);
    EXPECT_EQ(m.Replica(id)->FSM.Epoch, 12u);
  }
}

// The promoted identifier is not looked up in the map. It becomes PrimaryID as given, and the
// existing replicas are still moved to the new epoch.
TEST(ApplyTest, PromotingAnUnknownNodeStillChangesTheEpoch) {
  Model m = New("p1", Mode::SyncAll, 1, {"r1"});
  ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::PromoteReplica, .ReplicaID = "elsewhere"}));
  EXPECT_EQ(m.PrimaryID, "elsewhere");
  EXPECT_EQ(m.Epoch, 2u);
  EXPECT_EQ(m.Replica("r1")->FSM.Epoch, 2u);
}

// Every replica kind, checked against the replica state machine driven
// directly with the event the kind must translate to.
TEST(ApplyTest, ReplicaKindsTranslateToReplicaEvents) {
  using RK = fsmv2::EventKind;
  struct Case {
    // Must be a state in which the replica machine accepts the event, because a rejected event
    // would leave nothing to compare.
    State from;
    Event event;  // ReplicaID is filled in below
    fsmv2::Event want;
  };
  // Fields the translation must drop are set too, so that copying one by
  // mistake shows.
  const Event all{.LSN = 1, .CheckpointLSN = 2, .ReplicaFlushedLSN = 30, .TargetLSN = 40, .Now = 50,
                  .HoldUntil = 60, .SnapshotID = "s", .SnapshotCpLSN = 25, .ReservationID = "v",
                  .ReservationTTL = 70};
  // Changes nothing but the kind, so every row starts with all payload fields filled and the
  // expected event shows which of them survive.
  auto with = [&](const EventKind& kind) {
    Event e = all;
    e.Kind = kind;
    return e;
  };
  // Same kind as the plain reconnect row, but the empty reservation must turn it into
  // ReconnectRebuild, with the LSNs and the TTL dropped.
  Event reconnectNoReservation = with(EventKind::ReplicaReconnect);
  reconnectNoReservation.ReservationID.clear();
  // One row per replica kind, and two for ReplicaReconnect. Fields missing from an expected event
  // must not be carried over; HoldUntil 60 arrives under another name, as PromotionHoldTill.
  // Nothing here enumerates the kinds, so a new replica kind needs its own row.
  const std::vector<Case> cases = {
      {State::InSync, with(EventKind::BarrierCompleted), {.Kind = RK::DurableProgress, .ReplicaFlushedLSN = 30}},
      {State::Bootstrapping, with(EventKind::BootstrapReplica),
       {.Kind = RK::BootstrapComplete, .ReplicaFlushedLSN = 30}},
      {State::InSync, with(EventKind::ReplicaDisconnect), {.Kind = RK::Disconnect}},
      {State::Lagging, with(EventKind::ReplicaReconnect),
       {.Kind = RK::ReconnectCatchup, .ReplicaFlushedLSN = 30, .TargetLSN = 40, .ReservationID = "v",
        .ReservationTTL = 70}},
      {State::Lagging, reconnectNoReservation, {.Kind = RK::ReconnectRebuild}},
      {State::Lagging, with(EventKind::ReplicaNeedsRebuild), {.Kind = RK::ReconnectRebuild}},
      {State::CatchingUp, with(EventKind::ReplicaCatchupProgress),
       {.Kind = RK::CatchupProgress, .ReplicaFlushedLSN = 30, .PromotionHoldTill = 60}},
      {State::PromotionHold, with(EventKind::ReplicaPromotionHealthy), {.Kind = RK::PromotionHealthy, .Now = 50}},
      {State::NeedsRebuild, with(EventKind::ReplicaStartRebuild),
       {.Kind = RK::StartRebuild, .SnapshotID = "s", .SnapshotCpLSN = 25, .ReservationID = "v",
        .ReservationTTL = 70}},
      {State::Rebuilding, with(EventKind::ReplicaRebuildBaseApplied), {.Kind = RK::RebuildBaseApplied, .TargetLSN = 40}},
      {State::CatchingUp, with(EventKind::ReplicaReservationLost), {.Kind = RK::RetentionLost}},
      {State::CatchingUp, with(EventKind::ReplicaCatchupTimeout), {.Kind = RK::CatchupTimeout}},
      {State::Rebuilding, with(EventKind::ReplicaRebuildTooSlow), {.Kind = RK::RebuildTooSlow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s (ReservationID %q)", c.event.Kind, c.event.ReservationID));
    Model m = New("p1", Mode::BestEffort, 3, {"r1", "r2"});
    // A replica in the middle of things: the barrier at 30 lets a progress
    // report show its hold time, the hold until 50 lets a healthy report at
    // 50 show whether Now was carried.
    fsmv2::FSM& fsm = m.Replica("r1")->FSM;
    fsm.State = c.from;
    fsm.ReplicaFlushedLSN = 20;
    fsm.PromotionBarrierLSN = 30;
    fsm.CatchupTargetLSN = 30;
    fsm.PromotionHoldUntil = 50;
    fsm.SnapshotCpLSN = 15;
    // A copy by value, taken after the setup and before Apply. `fsm` refers to the live record
    // inside the model, so copying it later would compare the result with itself.
    fsmv2::FSM direct = fsm;
    const std::string otherBefore = Dump(m.Replica("r2")->FSM);

    Event event = c.event;
    // The table leaves the identifier empty, and Apply ignores an event whose replica is not in
    // the map, so the address has to be filled in before the call.
    event.ReplicaID = "r1";
    ASSERT_FALSE(m.Apply(event));
    ASSERT_FALSE(direct.Apply(c.want).Err);
    EXPECT_EQ(Dump(m.Replica("r1")->FSM), Dump(direct));
    // r2 was left in its fresh state, which shows that the event reached the addressed replica and
    // no other.
    EXPECT_EQ(Dump(m.Replica("r2")->FSM), otherBefore);
    EXPECT_EQ(m.Epoch, 3u);
    // The events carry LSN 1, so a replica kind that wrongly advanced the head would show up here.
    EXPECT_EQ(m.HeadLSN, 0u);
  }
}

TEST(ApplyTest, RejectionIsTheReplicaErrorAndChangesNothing) {
  Model m = New("p1", Mode::SyncAll, 1, {"r1"});
  // The first disconnect takes the fresh replica to Lagging; the second is then invalid in that
  // state.
  ASSERT_FALSE(m.Apply(To("r1", EventKind::ReplicaDisconnect)));
  const std::string before = Dump(m);
  base::Error err = m.Apply(To("r1", EventKind::ReplicaDisconnect));
  ASSERT_TRUE(err);
  // The text names the replica event Disconnect, not the volume event ReplicaDisconnect, because
  // the model passes the error on without wrapping it.
  EXPECT_EQ(err.Message(), "fsmv2: invalid event Disconnect in state Lagging");
  EXPECT_EQ(Dump(m), before);
}

TEST(ApplyTest, UnknownReplicaOrKindIsIgnored) {
  Model m = New("p1", Mode::SyncAll, 1, {"r1"});
  const std::string before = Dump(m);
  // Two events miss the map, one of them with an empty identifier, and two name an existing
  // replica with a kind the model does not know. All four report success, so a caller cannot learn
  // from the error that nothing happened.
  const std::vector<Event> ignored = {
      To("ghost", EventKind::ReplicaDisconnect),
      To("", EventKind::BootstrapReplica),
      To("r1", EventKind{"ReplicaExplodes"}),
      To("r1", EventKind{""}),
  };
  for (const Event& e : ignored) {
    SCOPED_TRACE(base::Sprintf("%q %q", e.Kind, e.ReplicaID));
    EXPECT_FALSE(m.Apply(e));
    EXPECT_EQ(Dump(m), before);
  }
}

// --- Planners and reconnect evaluation ---------------------------------------

TEST(PlannerTest, StaticPlannerWindows) {
  StaticRecoveryPlanner planner;
  // Flushed 2 below target 8 allows a catch-up. The reservation name is built from the replica
  // identifier, r1 giving r1-resv.
  EXPECT_EQ(Dump(planner.PlanReconnect("r1", 2, 8)),
            "{Disposition:catchup ReservationID:r1-resv ReservationTTL:100 Reason:static_recoverable_window "
            "Classes:[wal_inline]}");
  // The remaining fields keep their defaults, so the comparison also checks that a rebuild answer
  // offers no reservation and lists no classes.
  const RecoveryDecision rebuild{.Disposition = RecoveryDisposition::NeedsRebuild,
                                 .Reason = "static_no_recoverable_window"};
  // The comparison is strict: a replica exactly at the target gets a rebuild, just like one that
  // is past it.
  EXPECT_EQ(Dump(planner.PlanReconnect("r1", 8, 8)), Dump(rebuild));
  EXPECT_EQ(Dump(planner.PlanReconnect("r1", 9, 8)), Dump(rebuild));
}

TEST(PlannerTest, ScriptedPlannerReplaysThenRepeatsTheLast) {
  const RecoveryDecision first{.Disposition = RecoveryDisposition::Catchup,
                               .ReservationID = "a",
                               .ReservationTTL = 10,
                               .Reason = "first",
                               .Classes = {RecoveryClass::WalInline}};
  const RecoveryDecision second{.Disposition = RecoveryDisposition::NeedsRebuild, .Reason = "second"};
  // Each call takes the next decision until the last, which then stays in force. The arguments
  // vary below to show that they have no influence: 5 flushed with target 1 and the reverse both
  // return `second`.
  ScriptedRecoveryPlanner planner({first, second});
  EXPECT_EQ(Dump(planner.PlanReconnect("x", 0, 0)), Dump(first));
  EXPECT_EQ(Dump(planner.PlanReconnect("y", 5, 1)), Dump(second));
  EXPECT_EQ(Dump(planner.PlanReconnect("z", 1, 5)), Dump(second));
  EXPECT_EQ(Dump(planner.PlanReconnect("z", 1, 5)), Dump(second));
}

TEST(PlannerTest, EmptyScriptAsksForRebuild) {
  ScriptedRecoveryPlanner planner;
  const RecoveryDecision want{.Disposition = RecoveryDisposition::NeedsRebuild, .Reason = "scripted_no_decision"};
  // A window of 1 to 9 would be recoverable for the static planner; without a script the answer is
  // a rebuild, on repeated calls too.
  EXPECT_EQ(Dump(planner.PlanReconnect("r1", 1, 9)), Dump(want));
  EXPECT_EQ(Dump(planner.PlanReconnect("r1", 1, 9)), Dump(want));
}

// A lagging replica r1 (flushed 4) under the given script.
Model LaggingWith(std::vector<RecoveryDecision> script) {
  Model m = New("p1", Mode::BestEffort, 1, {"r1"});
  // The state is reached through real events rather than Force, so the record is one the state
  // machine itself produced. EXPECT is used because the fatal ASSERT macros work only in functions
  // returning void.
  EXPECT_FALSE(m.Apply(Event{.Kind = EventKind::BootstrapReplica, .ReplicaID = "r1", .ReplicaFlushedLSN = 4}));
  EXPECT_FALSE(m.Apply(To("r1", EventKind::ReplicaDisconnect)));
  // Replaces the static planner that New installed. The model owns the new one, so the script's
  // position lives and moves with the model.
  m.Planner = std::make_unique<ScriptedRecoveryPlanner>(std::move(script));
  return m;
}

// The reservation "resv" and TTL 42 differ from the static planner's r1-resv and 100, so a
// decision from the wrong planner would be noticed.
const RecoveryDecision kCatchup{.Disposition = RecoveryDisposition::Catchup,
                                .ReservationID = "resv",
                                .ReservationTTL = 42,
                                .Reason = "ok",
                                .Classes = {RecoveryClass::ExtentReferenced}};
const RecoveryDecision kRebuild{.Disposition = RecoveryDisposition::NeedsRebuild, .Reason = "gone"};

TEST(ReconnectTest, CatchupDecisionStartsCatchupWithItsReservation) {
  Model m = LaggingWith({kCatchup});
  ReconnectResult result = m.EvaluateReconnect("r1", 4, 12);
  ASSERT_FALSE(result.Err) << result.Err.Message();
  EXPECT_EQ(Dump(result.Decision), Dump(kCatchup));
  const fsmv2::FSM& fsm = m.Replica("r1")->FSM;
  EXPECT_EQ(fsm.State, State::CatchingUp);
  EXPECT_EQ(fsm.RecoveryReservationID, "resv");
  // The decision's TTL arrives in the state machine unchanged, as the expiry value.
  EXPECT_EQ(fsm.ReservationExpiry, 42u);
  // The catch-up window is taken from the call's arguments: it starts at the flushed LSN 4 and
  // ends at the target 12.
  EXPECT_EQ(fsm.CatchupStartLSN, 4u);
  EXPECT_EQ(fsm.CatchupTargetLSN, 12u);
}

TEST(ReconnectTest, CatchupWithoutReservationMeansRebuild) {
  RecoveryDecision noReservation = kCatchup;
  // The disposition still says catch-up, so the event sent is ReplicaReconnect. Its empty
  // reservation is what makes Apply translate it into a rebuild.
  noReservation.ReservationID.clear();
  Model m = LaggingWith({noReservation});
  ReconnectResult result = m.EvaluateReconnect("r1", 4, 12);
  ASSERT_FALSE(result.Err) << result.Err.Message();
  EXPECT_EQ(m.Replica("r1")->FSM.State, State::NeedsRebuild);
}

TEST(ReconnectTest, MissingReplicaStillConsumesTheScript) {
  Model m = LaggingWith({kCatchup, kRebuild});
  const std::string before = Dump(m);
  ReconnectResult missing = m.EvaluateReconnect("ghost", 4, 12);
  EXPECT_FALSE(missing.Err);
  EXPECT_EQ(Dump(missing.Decision), Dump(kCatchup));
  // The printed model leaves the planner out, so this holds even though one scripted decision has
  // been used up.
  EXPECT_EQ(Dump(m), before);

  ReconnectResult next = m.EvaluateReconnect("r1", 4, 12);
  EXPECT_FALSE(next.Err);
  // Receiving the second decision shows that the call for ghost consumed the first, so the order
  // of calls matters across replicas.
  EXPECT_EQ(Dump(next.Decision), Dump(kRebuild));
  EXPECT_EQ(m.Replica("r1")->FSM.State, State::NeedsRebuild);
}

TEST(ReconnectTest, RebuildDecisionForReplicaAlreadyNeedingRebuild) {
  Model m = LaggingWith({kRebuild});
  // Puts r1 into NeedsRebuild beforehand, so the rebuild decision has nothing left to request: the
  // decision is returned, no error arises and the record stays as it was.
  ASSERT_FALSE(m.Apply(To("r1", EventKind::ReplicaNeedsRebuild)));
  const std::string before = Dump(m);
  ReconnectResult result = m.EvaluateReconnect("r1", 4, 12);
  EXPECT_FALSE(result.Err);
  EXPECT_EQ(Dump(result.Decision), Dump(kRebuild));
  EXPECT_EQ(Dump(m), before);
}

TEST(ReconnectTest, StateTheReplicaRejectsReturnsDecisionAndError) {
  struct Case {
    RecoveryDecision decision;
    std::string error;
  };
  // Both dispositions are tried on an InSync replica, which accepts neither reconnect event. The
  // errors name the replica event, which shows which path was taken.
  const std::vector<Case> cases = {
      {kCatchup, "fsmv2: invalid event ReconnectCatchup in state InSync"},
      {kRebuild, "fsmv2: invalid event ReconnectRebuild in state InSync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision.Disposition.String());
    Model m = New("p1", Mode::BestEffort, 1, {"r1"});
    ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::BootstrapReplica, .ReplicaID = "r1", .ReplicaFlushedLSN = 4}));
    // The vector type is spelled out because make_unique cannot deduce a braced list.
    m.Planner = std::make_unique<ScriptedRecoveryPlanner>(std::vector<RecoveryDecision>{c.decision});
    const std::string before = Dump(m);
    ReconnectResult result = m.EvaluateReconnect("r1", 4, 12);
    ASSERT_TRUE(result.Err);
    EXPECT_EQ(result.Err.Message(), c.error);
    // The decision is returned next to the error, so a caller must check Err before assuming that
    // the recovery has begun.
    EXPECT_EQ(Dump(result.Decision), Dump(c.decision));
    EXPECT_EQ(Dump(m), before);
  }
}

// --- Snapshots, traces and the step runner -----------------------------------

std::vector<ScenarioStep> BootstrapWriteBarrier() {
  // The replica joins at 1, the head then moves to 10, and the barrier brings the replica level
  // again, which closes and reopens the ack gate.
  return {
      {"bootstrap", Event{.Kind = EventKind::BootstrapReplica, .ReplicaID = "r1", .ReplicaFlushedLSN = 1}},
      {"write10", Event{.Kind = EventKind::WriteCommitted, .LSN = 10}},
      {"barrier10", Event{.Kind = EventKind::BarrierCompleted, .ReplicaID = "r1", .ReplicaFlushedLSN = 10}},
  };
}

TEST(TraceTest, RunScenarioTraceLines) {
  Model m = New("p1", Mode::SyncAll, 1, {"r1"});
  ScenarioResult result = RunScenario(m, BootstrapWriteBarrier());
  ASSERT_FALSE(result.Err) << result.Err.Message();
  // The ack gate is evaluated at the head of each snapshot. After the bootstrap, flushed 1 covers
  // head 0 and it is open; write10 raises the head to 10 and closes it, while the write gate stays
  // open because r1 is still InSync; the barrier at 10 opens it again. The initial line is closed
  // despite 0 covering 0, because r1 is Bootstrapping. Lines are separated by newlines, with none
  // after the last.
  EXPECT_EQ(FormatTrace(result.Trace),
            "step=initial epoch=1 primary=p1/serving head=0 write=false:required_replica_not_in_sync "
            "ack=false:required_replica_not_durable r1=Bootstrapping@0\n"
            "step=bootstrap epoch=1 primary=p1/serving head=0 write=true:all_replicas_sync_eligible "
            "ack=true:all_replicas_durable r1=InSync@1\n"
            "step=write10 epoch=1 primary=p1/serving head=10 write=true:all_replicas_sync_eligible "
            "ack=false:required_replica_not_durable r1=InSync@1\n"
            "step=barrier10 epoch=1 primary=p1/serving head=10 write=true:all_replicas_sync_eligible "
            "ack=true:all_replicas_durable r1=InSync@10");
}

TEST(TraceTest, EmptyRunAndEmptyTrace) {
  Model m = New("p1", Mode::SyncAll, 1, {"r1"});
  ScenarioResult result = RunScenario(m, {});
  ASSERT_FALSE(result.Err);
  // The initial snapshot is recorded before any step, so a trace has one entry even without steps.
  // The check is fatal because the next line indexes the trace.
  ASSERT_EQ(result.Trace.size(), 1u);
  EXPECT_EQ(result.Trace[0].Step, "initial");
  EXPECT_EQ(FormatTrace({}), "");
}

TEST(TraceTest, ReplicasPrintInByteOrderAndSnapshotsAreCopies) {
  Model m = New("p1", Mode::BestEffort, 2, {"r2", "r10", "R1"});
  m.Replicas.emplace("extra", Replica{.ID = "extra", .FSM = fsmv2::New(2)});  // not required, still shown
  Snapshot s = m.Snapshot("x");
  // Applied after the snapshot was taken: r2 must still print as Bootstrapping, not Lagging.
  ASSERT_FALSE(m.Apply(To("r2", EventKind::ReplicaDisconnect)));
  // Byte order puts the capital R1 before the lower-case names, and r10 before r2 because '1'
  // sorts below '2'.
  EXPECT_EQ(FormatSnapshot(s),
            "step=x epoch=2 primary=p1/serving head=0 write=true:best_effort_local_durable "
            "ack=true:best_effort_local_durable R1=Bootstrapping@0 extra=Bootstrapping@0 r10=Bootstrapping@0 "
            "r2=Bootstrapping@0");
}

TEST(TraceTest, FailingStepStopsWithWrappedError) {
  Model m = New("p1", Mode::SyncAll, 1, {"r1"});
  // The second step fails because the first has already made r1 Lagging. The third would raise the
  // head to 5, so an untouched head proves the run stopped.
  const std::vector<ScenarioStep> steps = {
      {"drop", To("r1", EventKind::ReplicaDisconnect)},
      {"drop again", To("r1", EventKind::ReplicaDisconnect)},
      {"never", Event{.Kind = EventKind::WriteCommitted, .LSN = 5}},
  };
  ScenarioResult result = RunScenario(m, steps);
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err.Message(), "scenario step \"drop again\": fsmv2: invalid event Disconnect in state Lagging");
  // The step label is added around the replica's error, which remains available unchanged as the
  // cause.
  ASSERT_TRUE(result.Err.Cause());
  EXPECT_EQ(result.Err.Cause().Message(), "fsmv2: invalid event Disconnect in state Lagging");
  // The initial snapshot and the one after "drop"; the failing step adds none.
  ASSERT_EQ(result.Trace.size(), 2u);
  EXPECT_EQ(result.Trace[1].Step, "drop");
  EXPECT_EQ(m.Replica("r1")->FSM.State, State::Lagging) << "earlier steps keep their changes";
  EXPECT_EQ(m.HeadLSN, 0u) << "later steps do not run";
}

}  // namespace
}  // namespace volumefsm
