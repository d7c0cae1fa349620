// Apply of the replica state machine. The transitions are data: two
// kind-first rules (EpochChanged, Fatal), the Failed sink, and one table of
// (state, kind) -> handler rows. Any pair missing from the table is rejected.
//
// A handler works on a copy of the record; the copy replaces the record only
// when the handler succeeds, so a rejection cannot leave a half-applied change
// behind whatever the handler did before it failed.
#include <algorithm>
#include <vector>

#include "fsmv2/fsm.h"
#include "fsmv2/internal.h"

namespace fsmv2 {
namespace {

using internal::clearCatchup;
using internal::clearRebuild;
using internal::invalid;

// Changes `m` (a working copy) and returns the actions, or the error.
using Handler = ApplyResult (*)(FSM& m, const Event& e);

ApplyResult done(std::vector<Action> actions = {}) { return ApplyResult{std::move(actions), {}}; }

// --- Kind-first rules -------------------------------------------------------

// A newer epoch fences every recovery and every synchronous replica: they
// fall back to Lagging and must be re-planned under the new primary.
struct EpochFence {
  State from;
  std::vector<Action> actions;  // the new state is always Lagging
};

const std::vector<EpochFence>& epochFences() {
  static const std::vector<EpochFence> table = {
      {State::InSync, {Action::RevokeSyncEligibility}},
      {State::CatchingUp, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      {State::PromotionHold, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      {State::Rebuilding, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      {State::CatchUpAfterRebuild, {Action::AbortRecovery, Action::RevokeSyncEligibility}},
      // Bootstrapping, Lagging, NeedsRebuild, Failed and unknown states keep
      // their state; only the epoch and the recovery fields change.
  };
  return table;
}

ApplyResult epochChanged(FSM& m, const Event& e) {
  if (e.Epoch <= m.Epoch) return done();  // stale or repeated epoch: accepted, ignored
  m.Epoch = e.Epoch;
  clearCatchup(m);
  clearRebuild(m);
  for (const EpochFence& row : epochFences()) {
    if (row.from == m.State) {
      m.State = State::Lagging;
      return done(row.actions);
    }
  }
  return done();
}

ApplyResult fatal(FSM& m, const Event&) {
  m.State = State::Failed;
  clearCatchup(m);
  clearRebuild(m);
  return done({Action::FailReplica, Action::RevokeSyncEligibility});
}

// --- Per-state handlers -----------------------------------------------------

ApplyResult bootstrapComplete(FSM& m, const Event& e) {
  m.ReplicaFlushedLSN = e.ReplicaFlushedLSN;  // the first report: nothing to be below
  m.State = State::InSync;
  return done({Action::GrantSyncEligibility});
}

ApplyResult bootstrapDisconnect(FSM& m, const Event&) {
  m.State = State::Lagging;  // never was eligible: nothing to revoke
  return done();
}

// InSync and PromotionHold: the flushed LSN may only move forward.
ApplyResult durableProgress(FSM& m, const Event& e) {
  if (e.ReplicaFlushedLSN < m.ReplicaFlushedLSN) return {{}, invalid(m.State, e.Kind)};
  m.ReplicaFlushedLSN = e.ReplicaFlushedLSN;
  return done();
}

ApplyResult inSyncDisconnect(FSM& m, const Event&) {
  m.State = State::Lagging;
  return done({Action::RevokeSyncEligibility});
}

// The reconnect carries the replica's own report, which may be lower than
// what it claimed before (it lost an unflushed tail): taken as is.
ApplyResult reconnectCatchup(FSM& m, const Event& e) {
  m.ReplicaFlushedLSN = e.ReplicaFlushedLSN;
  m.CatchupStartLSN = e.ReplicaFlushedLSN;
  m.CatchupTargetLSN = e.TargetLSN;
  m.PromotionBarrierLSN = e.TargetLSN;
  m.RecoveryReservationID = e.ReservationID;
  m.ReservationExpiry = e.ReservationTTL;
  m.State = State::CatchingUp;
  return done({Action::StartCatchup});
}

ApplyResult reconnectRebuild(FSM& m, const Event&) {
  m.State = State::NeedsRebuild;
  return done({Action::RevokeSyncEligibility});
}

// CatchingUp and CatchUpAfterRebuild: progress towards the barrier; reaching
// it starts the promotion hold.
ApplyResult catchupProgress(FSM& m, const Event& e) {
  if (e.ReplicaFlushedLSN < m.ReplicaFlushedLSN) return {{}, invalid(m.State, e.Kind)};
  m.ReplicaFlushedLSN = e.ReplicaFlushedLSN;
  if (m.ReplicaFlushedLSN < m.PromotionBarrierLSN) return done();
  m.PromotionHoldUntil = e.PromotionHoldTill;
  m.State = State::PromotionHold;
  return done({Action::EnterPromotionHold});
}

// The log the catch-up needs is gone (or it took too long): only a rebuild
// can bring the replica back.
ApplyResult catchupToRebuild(FSM& m, const Event&) {
  clearCatchup(m);
  m.State = State::NeedsRebuild;
  return done({Action::AbortRecovery});
}

ApplyResult catchupDisconnect(FSM& m, const Event&) {
  clearCatchup(m);
  m.State = State::Lagging;
  return done({Action::AbortRecovery});
}

ApplyResult promotionHealthy(FSM& m, const Event& e) {
  if (e.Now < m.PromotionHoldUntil) return done();  // too early: stay in the hold
  clearCatchup(m);
  m.State = State::InSync;
  return done({Action::GrantSyncEligibility});
}

ApplyResult holdDisconnect(FSM& m, const Event&) {
  clearCatchup(m);
  m.State = State::Lagging;
  return done({Action::RevokeSyncEligibility});
}

ApplyResult startRebuild(FSM& m, const Event& e) {
  m.SnapshotID = e.SnapshotID;
  m.SnapshotCpLSN = e.SnapshotCpLSN;
  m.RecoveryReservationID = e.ReservationID;
  m.ReservationExpiry = e.ReservationTTL;
  m.State = State::Rebuilding;
  return done({Action::StartRebuild});
}

// The base image holds everything up to the snapshot's checkpoint; the log
// tail from there on is replayed like a catch-up. Reservation and snapshot
// fields stay: the same recovery goes on.
ApplyResult rebuildBaseApplied(FSM& m, const Event& e) {
  m.ReplicaFlushedLSN = m.SnapshotCpLSN;
  m.CatchupStartLSN = m.SnapshotCpLSN;
  m.CatchupTargetLSN = e.TargetLSN;
  m.PromotionBarrierLSN = e.TargetLSN;
  m.State = State::CatchUpAfterRebuild;
  return done({Action::StartCatchup});
}

// A failed or interrupted rebuild starts over from a new snapshot.
ApplyResult rebuildFailed(FSM& m, const Event&) {
  clearCatchup(m);
  clearRebuild(m);
  m.State = State::NeedsRebuild;
  return done({Action::AbortRecovery});
}

// --- The transition table ---------------------------------------------------

struct Transition {
  State state;
  EventKind kind;
  Handler handler;
};

const std::vector<Transition>& transitions() {
  static const std::vector<Transition> table = {
      {State::Bootstrapping, EventKind::BootstrapComplete, &bootstrapComplete},
      {State::Bootstrapping, EventKind::Disconnect, &bootstrapDisconnect},

      {State::InSync, EventKind::DurableProgress, &durableProgress},
      {State::InSync, EventKind::Disconnect, &inSyncDisconnect},

      {State::Lagging, EventKind::ReconnectCatchup, &reconnectCatchup},
      {State::Lagging, EventKind::ReconnectRebuild, &reconnectRebuild},

      {State::CatchingUp, EventKind::CatchupProgress, &catchupProgress},
      {State::CatchingUp, EventKind::RetentionLost, &catchupToRebuild},
      {State::CatchingUp, EventKind::CatchupTimeout, &catchupToRebuild},
      {State::CatchingUp, EventKind::Disconnect, &catchupDisconnect},

      {State::PromotionHold, EventKind::DurableProgress, &durableProgress},
      {State::PromotionHold, EventKind::PromotionHealthy, &promotionHealthy},
      {State::PromotionHold, EventKind::Disconnect, &holdDisconnect},

      {State::NeedsRebuild, EventKind::StartRebuild, &startRebuild},

      {State::Rebuilding, EventKind::RebuildBaseApplied, &rebuildBaseApplied},
      {State::Rebuilding, EventKind::RetentionLost, &rebuildFailed},
      {State::Rebuilding, EventKind::RebuildTooSlow, &rebuildFailed},
      {State::Rebuilding, EventKind::Disconnect, &rebuildFailed},

      {State::CatchUpAfterRebuild, EventKind::CatchupProgress, &catchupProgress},
      {State::CatchUpAfterRebuild, EventKind::RetentionLost, &rebuildFailed},
      {State::CatchUpAfterRebuild, EventKind::CatchupTimeout, &rebuildFailed},
      {State::CatchUpAfterRebuild, EventKind::Disconnect, &rebuildFailed},
  };
  return table;
}

// The handler for the event: kind first, then the state. Null when the
// combination is rejected.
Handler handlerFor(const State& state, const EventKind& kind) {
  if (kind == EventKind::EpochChanged) return &epochChanged;
  if (kind == EventKind::Fatal) return &fatal;
  if (state == State::Failed) return [](FSM&, const Event&) { return done(); };
  const auto& table = transitions();
  auto row = std::find_if(table.begin(), table.end(),
                          [&](const Transition& t) { return t.state == state && t.kind == kind; });
  return row == table.end() ? nullptr : row->handler;
}

}  // namespace

ApplyResult FSM::Apply(const Event& event) {
  Handler handler = handlerFor(State, event.Kind);
  if (handler == nullptr) return {{}, internal::invalid(State, event.Kind)};
  FSM next = *this;
  ApplyResult result = handler(next, event);
  if (result.Err) return {{}, std::move(result.Err)};
  *this = std::move(next);
  return result;
}

}  // namespace fsmv2
