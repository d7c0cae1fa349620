// Construction, queries and the field-group resets of the replica record.
#include "fsmv2/fsm.h"

#include "base/format.h"
#include "fsmv2/internal.h"

namespace fsmv2 {

FSM New(std::uint64_t epoch) {
  FSM m;
  m.State = State::Bootstrapping;
  m.Epoch = epoch;
  return m;
}

bool FSM::IsSyncEligible() const { return State == State::InSync; }

base::FieldList FormatFields(const FSM& m) {
  return base::Fields("State", m.State, "Epoch", m.Epoch, "ReplicaFlushedLSN", m.ReplicaFlushedLSN,
                      "CatchupStartLSN", m.CatchupStartLSN, "CatchupTargetLSN", m.CatchupTargetLSN,
                      "PromotionBarrierLSN", m.PromotionBarrierLSN, "PromotionHoldUntil", m.PromotionHoldUntil,
                      "SnapshotID", m.SnapshotID, "SnapshotCpLSN", m.SnapshotCpLSN, "RecoveryReservationID",
                      m.RecoveryReservationID, "ReservationExpiry", m.ReservationExpiry);
}

base::FieldList FormatFields(const Event& e) {
  return base::Fields("Kind", e.Kind, "Epoch", e.Epoch, "Now", e.Now, "ReplicaFlushedLSN", e.ReplicaFlushedLSN,
                      "TargetLSN", e.TargetLSN, "PromotionHoldTill", e.PromotionHoldTill, "SnapshotID",
                      e.SnapshotID, "SnapshotCpLSN", e.SnapshotCpLSN, "ReservationID", e.ReservationID,
                      "ReservationTTL", e.ReservationTTL);
}

namespace internal {

// Resets what one recovery attempt uses, but leaves State and ReplicaFlushedLSN to the caller. The
// reservation pair is shared: startRebuild fills it too, so clearing a catch-up also forgets a
// rebuild's reservation.
void clearCatchup(FSM& m) {
  m.CatchupStartLSN = 0;
  m.CatchupTargetLSN = 0;
  m.PromotionBarrierLSN = 0;
  m.PromotionHoldUntil = 0;
  m.RecoveryReservationID.clear();
  m.ReservationExpiry = 0;
}

// Kept apart from clearCatchup because promotionHealthy clears only the catch-up group, so a
// rebuilt replica enters InSync with its snapshot identity intact.
void clearRebuild(FSM& m) {
  m.SnapshotID.clear();
  m.SnapshotCpLSN = 0;
}

// Serves both ways to be rejected: FSM::Apply when no handler matches, and the progress handlers
// when an LSN report goes backwards. The text puts the kind first, the reverse of the parameter
// order.
base::Error invalid(const State& state, const EventKind& kind) {
  return base::Errorf("fsmv2: invalid event %s in state %s", kind, state);
}

}  // namespace internal
}  // namespace fsmv2
