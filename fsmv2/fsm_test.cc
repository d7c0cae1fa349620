// Checks the replica state machine against its transition table, row by row:
// every accepted (state, kind) pair from a record whose every field is set, so
// that a field changed or cleared by mistake shows in the comparison; every
// rejected pair exhaustively, against an independent list of what each state
// accepts; and the boundaries of the LSN, barrier, hold and epoch comparisons.
#include "fsmv2/fsm.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"

namespace fsmv2 {
namespace {

// The whole record in one comparable, readable line.
std::string Dump(const FSM& m) { return base::Sprintf("%+v", m); }

// A record in `state` with every field non-zero, so that any reset shows.
// Flushed 10, catch-up 10 -> 20 (barrier 20), hold until 30, snapshot "snap"
// at checkpoint 8, reservation "resv" expiring at 99, epoch 5.
FSM Busy(const State& state) {
  FSM m = New(5);
  // Written directly instead of being reached through Apply, so a test can also start from an
  // unknown state such as State{""}.
  m.State = state;
  // Lies above the checkpoint 8 and below the barrier 20, so a report of 9 is a regression, 10 a
  // repeat, 19 plain progress and 20 the barrier.
  m.ReplicaFlushedLSN = 10;
  m.CatchupStartLSN = 10;
  m.CatchupTargetLSN = 20;
  m.PromotionBarrierLSN = 20;
  m.PromotionHoldUntil = 30;
  m.SnapshotID = "snap";
  m.SnapshotCpLSN = 8;
  m.RecoveryReservationID = "resv";
  m.ReservationExpiry = 99;
  return m;
}

// Spells out the expected reset by hand instead of calling internal::clearCatchup, so a field
// dropped from that function shows up as a difference in the dumps.
void ClearCatchup(FSM& m) {
  m.CatchupStartLSN = 0;
  m.CatchupTargetLSN = 0;
  m.PromotionBarrierLSN = 0;
  m.PromotionHoldUntil = 0;
  m.RecoveryReservationID.clear();
  m.ReservationExpiry = 0;
}

// The snapshot half of the expected reset, again independent of the internal helper.
void ClearRebuild(FSM& m) {
  m.SnapshotID.clear();
  m.SnapshotCpLSN = 0;
}

// What a newer epoch, Fatal and a failed rebuild must leave behind.
void ClearBoth(FSM& m) {
  ClearCatchup(m);
  ClearRebuild(m);
}

// Leaves every other field at zero, which suits kinds whose handlers read nothing but the kind.
Event Ev(const EventKind& kind) { return Event{.Kind = kind}; }
// `holdTill` matters only when a CatchupProgress report reaches the barrier; elsewhere it is
// ignored.
Event Flushed(const EventKind& kind, std::uint64_t lsn, std::uint64_t holdTill = 0) {
  return Event{.Kind = kind, .ReplicaFlushedLSN = lsn, .PromotionHoldTill = holdTill};
}

// Holds the named states only; tests that need an unknown state add it themselves. A new state
// must be listed here too, or the loops over this list pass without trying it.
const std::vector<State>& AllStates() {
  static const std::vector<State> states = {
      State::Bootstrapping, State::InSync,     State::Lagging,
      State::CatchingUp,    State::PromotionHold, State::NeedsRebuild,
      State::Rebuilding,    State::CatchUpAfterRebuild, State::Failed,
  };
  return states;
}

// Includes EpochChanged and Fatal, which the loops over per-state behaviour must skip because
// handlerFor matches them before looking at the state.
const std::vector<EventKind>& AllKinds() {
  static const std::vector<EventKind> kinds = {
      EventKind::BootstrapComplete, EventKind::Disconnect,     EventKind::DurableProgress,
      EventKind::ReconnectCatchup,  EventKind::ReconnectRebuild, EventKind::CatchupProgress,
      EventKind::PromotionHealthy,  EventKind::RetentionLost,  EventKind::CatchupTimeout,
      EventKind::StartRebuild,      EventKind::RebuildBaseApplied, EventKind::RebuildTooSlow,
      EventKind::EpochChanged,      EventKind::Fatal,
  };
  return kinds;
}

// Applies `event` to `from` and checks the whole resulting record and the
// actions. `change` turns the starting record into the expected one.
void ExpectTransition(const FSM& from, const Event& event, const std::function<void(FSM&)>& change,
                      const std::vector<Action>& actions) {
  // The expectation starts as a copy of the same record, so `change` names only what should differ
  // and every other field is required to stay as it was.
  FSM want = from;
  change(want);
  FSM got = from;
  ApplyResult result = got.Apply(event);
  // A failed ASSERT leaves this helper but not the calling test, so the remaining rows of a table
  // still run.
  ASSERT_FALSE(result.Err) << result.Err.Message();
  EXPECT_EQ(Dump(got), Dump(want));
  // Vector equality also checks order: AbortRecovery must come before RevokeSyncEligibility where
  // both are returned.
  EXPECT_EQ(result.Actions, actions);
}

// Checks the three parts of a rejection together: the exact text, no actions, and a record equal
// to the one before the call. The text is built from the starting state, so it also fits unknown
// states.
void ExpectRejected(const FSM& from, const Event& event) {
  FSM got = from;
  ApplyResult result = got.Apply(event);
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err.Message(),
            "fsmv2: invalid event " + event.Kind.String() + " in state " + from.State.String());
  EXPECT_TRUE(result.Actions.empty());
  EXPECT_EQ(Dump(got), Dump(from));
}

TEST(FSMTest, NewStartsBootstrappingAtEpoch) {
  FSM m = New(7);
  // Default-constructed instead of made by New, so any further field that New set would show.
  FSM want;
  want.State = State::Bootstrapping;
  want.Epoch = 7;
  EXPECT_EQ(Dump(m), Dump(want));
  EXPECT_FALSE(m.IsSyncEligible());
}

TEST(FSMTest, OnlyInSyncIsSyncEligible) {
  for (const State& state : AllStates()) {
    SCOPED_TRACE(state.String());
    // Busy fills the recovery fields in every state, so this also shows that leftover bookkeeping
    // has no influence on eligibility.
    EXPECT_EQ(Busy(state).IsSyncEligible(), state == State::InSync);
  }
}

// One row per accepted (state, kind) pair of the per-state table.
TEST(FSMTest, AcceptedTransitions) {
  struct Case {
    std::string name;
    State from;
    Event event;
    std::function<void(FSM&)> change;
    std::vector<Action> actions;
  };
  // Each row starts from Busy(from), so its numbers are relative to flushed 10, barrier 20 and
  // hold 30. The six pairs handled by rebuildFailed are left to
  // RebuildFailuresReturnToNeedsRebuild.
  const std::vector<Case> cases = {
      {"bootstrap takes the report without ordering check", State::Bootstrapping,
       Flushed(EventKind::BootstrapComplete, 3),
       [](FSM& m) {
         // 3 is below the 10 already in the record; DurableProgress would be rejected for that,
         // but bootstrapComplete makes no comparison.
         m.ReplicaFlushedLSN = 3;
         m.State = State::InSync;
       },
       {Action::GrantSyncEligibility}},
      {"disconnect while bootstrapping revokes nothing", State::Bootstrapping, Ev(EventKind::Disconnect),
       [](FSM& m) { m.State = State::Lagging; },
       {}},
      {"in-sync durable progress forward", State::InSync, Flushed(EventKind::DurableProgress, 12),
       [](FSM& m) { m.ReplicaFlushedLSN = 12; },
       {}},
      {"in-sync durable progress equal", State::InSync, Flushed(EventKind::DurableProgress, 10), [](FSM&) {},
       {}},
      {"in-sync disconnect", State::InSync, Ev(EventKind::Disconnect), [](FSM& m) { m.State = State::Lagging; },
       {Action::RevokeSyncEligibility}},
      {"reconnect catch-up may lower the flushed LSN", State::Lagging,
       Event{.Kind = EventKind::ReconnectCatchup,
             .ReplicaFlushedLSN = 4,
             .TargetLSN = 40,
             .ReservationID = "n",
             .ReservationTTL = 7},
       [](FSM& m) {
         // The start follows the report (4) and the barrier follows the target (40). The old hold
         // time 30 and the snapshot fields are not touched by this handler, so they must survive.
         m.ReplicaFlushedLSN = 4;
         m.CatchupStartLSN = 4;
         m.CatchupTargetLSN = 40;
         m.PromotionBarrierLSN = 40;
         m.RecoveryReservationID = "n";
         m.ReservationExpiry = 7;
         m.State = State::CatchingUp;
       },
       {Action::StartCatchup}},
      {"reconnect rebuild", State::Lagging, Ev(EventKind::ReconnectRebuild),
       [](FSM& m) { m.State = State::NeedsRebuild; },
       {Action::RevokeSyncEligibility}},
      {"catch-up progress below the barrier", State::CatchingUp, Flushed(EventKind::CatchupProgress, 19, 50),
       [](FSM& m) { m.ReplicaFlushedLSN = 19; },
       {}},
      {"catch-up progress equal to the flushed LSN", State::CatchingUp,
       Flushed(EventKind::CatchupProgress, 10, 50), [](FSM&) {},
       {}},
      {"catch-up progress at the barrier", State::CatchingUp, Flushed(EventKind::CatchupProgress, 20, 50),
       [](FSM& m) {
         // 20 < 20 is false, so meeting the barrier exactly is enough. The hold time then comes
         // from the event, 50 replacing 30; in the row that reports 19 the same 50 is ignored.
         m.ReplicaFlushedLSN = 20;
         m.PromotionHoldUntil = 50;
         m.State = State::PromotionHold;
       },
       {Action::EnterPromotionHold}},
      {"catch-up progress past the barrier", State::CatchingUp, Flushed(EventKind::CatchupProgress, 25, 50),
       [](FSM& m) {
         // The flushed LSN is stored as reported, not capped at the barrier, which stays 20.
         m.ReplicaFlushedLSN = 25;
         m.PromotionHoldUntil = 50;
         m.State = State::PromotionHold;
       },
       {Action::EnterPromotionHold}},
      {"retention lost during catch-up", State::CatchingUp, Ev(EventKind::RetentionLost),
       [](FSM& m) {
         // Only the catch-up group goes; "snap" and its checkpoint 8 stay in the record until a
         // StartRebuild overwrites them.
         ClearCatchup(m);
         m.State = State::NeedsRebuild;
       },
       {Action::AbortRecovery}},
      {"catch-up timeout", State::CatchingUp, Ev(EventKind::CatchupTimeout),
       [](FSM& m) {
         ClearCatchup(m);
         m.State = State::NeedsRebuild;
       },
       {Action::AbortRecovery}},
      {"disconnect during catch-up", State::CatchingUp, Ev(EventKind::Disconnect),
       [](FSM& m) {
         // Ends in Lagging instead of NeedsRebuild, so the next reconnect may still choose either
         // catch-up or rebuild.
         ClearCatchup(m);
         m.State = State::Lagging;
       },
       {Action::AbortRecovery}},
      {"durable progress during the hold", State::PromotionHold, Flushed(EventKind::DurableProgress, 11),
       [](FSM& m) { m.ReplicaFlushedLSN = 11; },
       {}},
      {"healthy one tick before the hold ends", State::PromotionHold,
       Event{.Kind = EventKind::PromotionHealthy, .Now = 29}, [](FSM&) {},
       {}},
      {"healthy when the hold ends keeps the snapshot", State::PromotionHold,
       Event{.Kind = EventKind::PromotionHealthy, .Now = 30},
       [](FSM& m) {
         // The hold ends at its limit, since 30 < 30 is false, while 29 in the row above is still
         // too early and leaves the record alone.
         ClearCatchup(m);
         m.State = State::InSync;
       },
       {Action::GrantSyncEligibility}},
      {"disconnect during the hold", State::PromotionHold, Ev(EventKind::Disconnect),
       [](FSM& m) {
         ClearCatchup(m);
         m.State = State::Lagging;
       },
       {Action::RevokeSyncEligibility}},
      {"start rebuild", State::NeedsRebuild,
       Event{.Kind = EventKind::StartRebuild,
             .SnapshotID = "s2",
             .SnapshotCpLSN = 6,
             .ReservationID = "rb",
             .ReservationTTL = 77},
       [](FSM& m) {
         // The flushed LSN stays 10 here; it moves to the checkpoint only when RebuildBaseApplied
         // arrives.
         m.SnapshotID = "s2";
         m.SnapshotCpLSN = 6;
         m.RecoveryReservationID = "rb";
         m.ReservationExpiry = 77;
         m.State = State::Rebuilding;
       },
       {Action::StartRebuild}},
      {"base applied: flushed is the checkpoint, not the event", State::Rebuilding,
       Event{.Kind = EventKind::RebuildBaseApplied, .ReplicaFlushedLSN = 1000, .TargetLSN = 60},
       [](FSM& m) {
         // 8 is the checkpoint stored in the record. The event's 1000 is not read, and dropping
         // from 10 to 8 is no regression error because the base image replaces the replica's data.
         m.ReplicaFlushedLSN = 8;
         m.CatchupStartLSN = 8;
         m.CatchupTargetLSN = 60;
         m.PromotionBarrierLSN = 60;
         m.State = State::CatchUpAfterRebuild;
       },
       {Action::StartCatchup}},
      {"post-rebuild catch-up reaches the barrier", State::CatchUpAfterRebuild,
       Flushed(EventKind::CatchupProgress, 20, 50),
       [](FSM& m) {
         // The handler is the one CatchingUp uses, so the snapshot and reservation of the rebuild
         // carry on into the hold.
         m.ReplicaFlushedLSN = 20;
         m.PromotionHoldUntil = 50;
         m.State = State::PromotionHold;
       },
       {Action::EnterPromotionHold}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a fresh record, so rows do not depend on their order.
    ExpectTransition(Busy(c.from), c.event, c.change, c.actions);
  }
}

// A failed rebuild or post-rebuild catch-up drops all recovery bookkeeping.
TEST(FSMTest, RebuildFailuresReturnToNeedsRebuild) {
  // The CatchUpAfterRebuild rows differ from the same kinds in CatchingUp: the snapshot is dropped
  // as well, and even a disconnect leads to NeedsRebuild instead of Lagging.
  const std::vector<std::pair<State, EventKind>> cases = {
      {State::Rebuilding, EventKind::RetentionLost},
      {State::Rebuilding, EventKind::RebuildTooSlow},
      {State::Rebuilding, EventKind::Disconnect},
      {State::CatchUpAfterRebuild, EventKind::RetentionLost},
      {State::CatchUpAfterRebuild, EventKind::CatchupTimeout},
      {State::CatchUpAfterRebuild, EventKind::Disconnect},
  };
  for (const auto& [state, kind] : cases) {
    SCOPED_TRACE(state.String() + " + " + kind.String());
    ExpectTransition(
        Busy(state), Ev(kind),
        [](FSM& m) {
          ClearBoth(m);
          m.State = State::NeedsRebuild;
        },
        {Action::AbortRecovery});
  }
}

TEST(FSMTest, EpochChangedFencesByState) {
  struct Case {
    State from;
    State to;
    std::vector<Action> actions;
  };
  // The first five rows mirror the fence table. The others match no fence, so they keep their
  // state and return no actions; State{""} stands for a state the machine does not know.
  const std::vector<Case> cases = {
      {State::InSync, State::Lagging, {Action::RevokeSyncEligibility}},
      {State::CatchingUp, State::Lagging, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      {State::PromotionHold, State::Lagging, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      {State::Rebuilding, State::Lagging, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      {State::CatchUpAfterRebuild, State::Lagging, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      {State::Bootstrapping, State::Bootstrapping, {}},
      {State::Lagging, State::Lagging, {}},
      {State::NeedsRebuild, State::NeedsRebuild, {}},
      {State::Failed, State::Failed, {}},
      {State{""}, State{""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.String());
    // 6 is the smallest epoch that gets past the `e.Epoch <= m.Epoch` check against Busy's 5.
    ExpectTransition(
        Busy(c.from), Event{.Kind = EventKind::EpochChanged, .Epoch = 6},
        [&](FSM& m) {
          m.Epoch = 6;
          // Expected in the unfenced states too: the handler clears both groups before it looks
          // for a fence row.
          ClearBoth(m);
          m.State = c.to;
        },
        c.actions);
  }
}

TEST(FSMTest, StaleOrCurrentEpochChangesNothing) {
  for (const State& state : AllStates()) {
    // 5 is the boundary, equal to the record's epoch. A repeated announcement must not abort a
    // recovery that already runs under that epoch.
    for (std::uint64_t epoch : {std::uint64_t{0}, std::uint64_t{4}, std::uint64_t{5}}) {
      SCOPED_TRACE(base::Sprintf("%s epoch %d", state, epoch));
      ExpectTransition(Busy(state), Event{.Kind = EventKind::EpochChanged, .Epoch = epoch}, [](FSM&) {}, {});
    }
  }
}

TEST(FSMTest, FatalFailsFromEveryState) {
  // A copy, because AllStates returns a reference to a shared constant list and the unknown state
  // is wanted only here.
  std::vector<State> states = AllStates();
  states.push_back(State{""});
  for (const State& state : states) {
    SCOPED_TRACE(state.String());
    // The loop includes Failed itself: a second Fatal is accepted and returns both actions again,
    // so the owner has to cope with repeats.
    ExpectTransition(
        Busy(state), Ev(EventKind::Fatal),
        [](FSM& m) {
          ClearBoth(m);
          m.State = State::Failed;
        },
        {Action::FailReplica, Action::RevokeSyncEligibility});
  }
}

TEST(FSMTest, FailedIgnoresEveryOtherKind) {
  for (const EventKind& kind : AllKinds()) {
    if (kind == EventKind::EpochChanged || kind == EventKind::Fatal) continue;
    SCOPED_TRACE(kind.String());
    // Fields that would matter in other states, including an LSN regression.
    Event event{.Kind = kind, .Now = 100, .ReplicaFlushedLSN = 1, .TargetLSN = 50, .SnapshotID = "x"};
    // An LSN of 1 against a flushed 10 would be rejected in InSync; in Failed it must come back
    // without error, actions or change.
    ExpectTransition(Busy(State::Failed), event, [](FSM&) {}, {});
  }
}

// Everything not accepted is rejected, checked exhaustively against an
// independent list of the kinds each state accepts (EpochChanged and Fatal
// are accepted everywhere and checked above).
TEST(FSMTest, RejectedCombinationsLeaveRecordUnchanged) {
  // Kept by hand, apart from transitions(), so a new row there fails this test until it is added
  // here. Failed is absent because it accepts every kind.
  const std::vector<std::pair<State, std::vector<EventKind>>> accepts = {
      {State::Bootstrapping, {EventKind::BootstrapComplete, EventKind::Disconnect}},
      {State::InSync, {EventKind::DurableProgress, EventKind::Disconnect}},
      {State::Lagging, {EventKind::ReconnectCatchup, EventKind::ReconnectRebuild}},
      {State::CatchingUp,
       {EventKind::CatchupProgress, EventKind::RetentionLost, EventKind::CatchupTimeout, EventKind::Disconnect}},
      {State::PromotionHold, {EventKind::DurableProgress, EventKind::PromotionHealthy, EventKind::Disconnect}},
      {State::NeedsRebuild, {EventKind::StartRebuild}},
      {State::Rebuilding,
       {EventKind::RebuildBaseApplied, EventKind::RetentionLost, EventKind::RebuildTooSlow,
        EventKind::Disconnect}},
      {State::CatchUpAfterRebuild,
       {EventKind::CatchupProgress, EventKind::RetentionLost, EventKind::CatchupTimeout, EventKind::Disconnect}},
      {State{""}, {}},
      {State{"Bogus"}, {}},
  };
  int rejected = 0;
  for (const auto& [state, accepted] : accepts) {
    for (const EventKind& kind : AllKinds()) {
      if (kind == EventKind::EpochChanged || kind == EventKind::Fatal) continue;
      // Accepted pairs have their own tests with the fields they need.
      if (std::find(accepted.begin(), accepted.end(), kind) != accepted.end()) continue;
      SCOPED_TRACE(state.String() + " + " + kind.String());
      // 50 is above both the flushed 10 and the barrier 20, so a rejection here can come only from
      // a pair missing in the table, not from the LSN check.
      ExpectRejected(Busy(state), Flushed(kind, 50, 60));
      ++rejected;
    }
  }
  // Ten states (eight named, two unknown) times twelve kinds (fourteen less EpochChanged and
  // Fatal) give 120 pairs; the lists above accept 22, leaving 98. The count guards against loops
  // that skip too much.
  EXPECT_EQ(rejected, 10 * 12 - 22);
}

TEST(FSMTest, LSNRegressionIsRejected) {
  // These pairs are in the transition table, so the rejection comes from the handler after the
  // lookup has succeeded.
  const std::vector<std::pair<State, EventKind>> cases = {
      {State::InSync, EventKind::DurableProgress},
      {State::PromotionHold, EventKind::DurableProgress},
      {State::CatchingUp, EventKind::CatchupProgress},
      {State::CatchUpAfterRebuild, EventKind::CatchupProgress},
  };
  for (const auto& [state, kind] : cases) {
    SCOPED_TRACE(state.String() + " + " + kind.String());
    // 9 is one below the flushed 10, the nearest value that must fail; equal reports are accepted
    // in AcceptedTransitions.
    ExpectRejected(Busy(state), Flushed(kind, 9, 60));
  }
}

TEST(FSMTest, RejectionTextNamesKindThenState) {
  FSM m = Busy(State::InSync);
  ApplyResult result = m.Apply(Flushed(EventKind::DurableProgress, 1));
  // A literal, where ExpectRejected assembles its text from the same names, so this pins the
  // wording and the order.
  EXPECT_EQ(result.Err.Message(), "fsmv2: invalid event DurableProgress in state InSync");
}

TEST(FSMTest, ZeroTargetEntersHoldOnFirstReport) {
  FSM m = New(1);
  // Takes the new record from Bootstrapping to Lagging, the only state that accepts a reconnect.
  ASSERT_FALSE(m.Apply(Ev(EventKind::Disconnect)).Err);
  // TargetLSN is left out, so target and barrier both become 0.
  ASSERT_FALSE(m.Apply(Event{.Kind = EventKind::ReconnectCatchup, .ReservationID = "r"}).Err);
  // A report of 0 is neither below the flushed 0 nor below the barrier 0, so the hold starts
  // although nothing was replayed.
  ApplyResult result = m.Apply(Flushed(EventKind::CatchupProgress, 0, 5));
  ASSERT_FALSE(result.Err);
  EXPECT_EQ(m.State, State::PromotionHold);
  EXPECT_EQ(m.PromotionHoldUntil, 5u);
  EXPECT_EQ(result.Actions, std::vector<Action>{Action::EnterPromotionHold});
}

// The rebuild path end to end: the snapshot identity survives the hold and
// InSync, while the catch-up bookkeeping is gone once the replica serves.
TEST(FSMTest, RebuildPathKeepsSnapshotUntilInSync) {
  FSM m = New(11);
  // RebuildBaseApplied sets flushed to 100 and the barrier to 140; the report of 140 meets it and
  // sets the hold to 150; PromotionHealthy at 150 ends it.
  const std::vector<Event> path = {
      Ev(EventKind::Disconnect),
      Ev(EventKind::ReconnectRebuild),
      Event{.Kind = EventKind::StartRebuild,
            .SnapshotID = "snap-1",
            .SnapshotCpLSN = 100,
            .ReservationID = "rr",
            .ReservationTTL = 200},
      Event{.Kind = EventKind::RebuildBaseApplied, .TargetLSN = 140},
      Flushed(EventKind::CatchupProgress, 140, 150),
      Event{.Kind = EventKind::PromotionHealthy, .Now = 150},
  };
  for (const Event& e : path) {
    SCOPED_TRACE(e.Kind.String());
    // Each event is valid only in the state its predecessor left, so the first failure stops the
    // test.
    ASSERT_FALSE(m.Apply(e).Err);
  }
  // Fields not set below must be zero again, including the reservation "rr" and its expiry 200,
  // which promotionHealthy clears.
  FSM want = New(11);
  want.State = State::InSync;
  want.ReplicaFlushedLSN = 140;
  want.SnapshotID = "snap-1";
  want.SnapshotCpLSN = 100;
  EXPECT_EQ(Dump(m), Dump(want));
}

}  // namespace
}  // namespace fsmv2
