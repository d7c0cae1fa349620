// The recovery state machine of one replica: bootstrap, synchronous service,
// disconnection, catch-up from the primary's log, promotion hold, rebuild from
// a snapshot, and failure. For each event reported about the replica it
// decides whether the event is acceptable in the current state, how the
// record changes, and which actions the owner must carry out. It performs no
// action itself, holds no clock and does no I/O: time and LSNs arrive inside
// the events.
//
// Invariants:
//   (1) A replica is sync-eligible exactly when its state is InSync.
//   (2) A rejected event leaves the record exactly as it was and yields no
//       actions; the only failure is the "invalid event" error.
//   (3) Epoch and ReplicaFlushedLSN are never cleared; Epoch only grows.
//   (4) PromotionBarrierLSN is always set together with, and equal to,
//       CatchupTargetLSN.
//   (5) Failed is terminal: only EpochChanged and Fatal still act on it.
//
// Single-threaded: a record has one owner and Apply holds no lock. Results
// depend only on the record and the event.
#ifndef FSMV2_FSM_H_
#define FSMV2_FSM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/string_enum.h"

namespace fsmv2 {

// The replica's recovery state. The texts appear in errors and traces.
struct State : base::StringEnum<State> {
  using StringEnum::StringEnum;
  static const State Bootstrapping;        // has not yet completed its first synchronisation
  static const State InSync;               // current with the primary; the only sync-eligible state
  static const State Lagging;              // lost contact; waits for a reconnect decision
  static const State CatchingUp;           // replays the primary's log from CatchupStartLSN to CatchupTargetLSN
  static const State PromotionHold;        // reached the barrier; must stay healthy until PromotionHoldUntil
  static const State NeedsRebuild;         // catch-up is impossible; waits for a rebuild to start
  static const State Rebuilding;           // loads the base image of snapshot SnapshotID
  static const State CatchUpAfterRebuild;  // base applied; replays the log from the snapshot's checkpoint
  static const State Failed;               // out of service
};
inline const State State::Bootstrapping{"Bootstrapping"};
inline const State State::InSync{"InSync"};
inline const State State::Lagging{"Lagging"};
inline const State State::CatchingUp{"CatchingUp"};
inline const State State::PromotionHold{"PromotionHold"};
inline const State State::NeedsRebuild{"NeedsRebuild"};
inline const State State::Rebuilding{"Rebuilding"};
inline const State State::CatchUpAfterRebuild{"CatchUpAfterRebuild"};
inline const State State::Failed{"Failed"};

// What the surrounding system reports about the replica. Each kind reads only
// the Event fields named in its note.
struct EventKind : base::StringEnum<EventKind> {
  using StringEnum::StringEnum;
  static const EventKind BootstrapComplete;   // ReplicaFlushedLSN
  static const EventKind Disconnect;          // -
  static const EventKind DurableProgress;     // ReplicaFlushedLSN
  static const EventKind ReconnectCatchup;    // ReplicaFlushedLSN, TargetLSN, ReservationID, ReservationTTL
  static const EventKind ReconnectRebuild;    // -
  static const EventKind CatchupProgress;     // ReplicaFlushedLSN, PromotionHoldTill
  static const EventKind PromotionHealthy;    // Now
  static const EventKind RetentionLost;       // -
  static const EventKind CatchupTimeout;      // -
  static const EventKind StartRebuild;        // SnapshotID, SnapshotCpLSN, ReservationID, ReservationTTL
  static const EventKind RebuildBaseApplied;  // TargetLSN
  static const EventKind RebuildTooSlow;      // -
  static const EventKind EpochChanged;        // Epoch
  static const EventKind Fatal;               // -
};
inline const EventKind EventKind::BootstrapComplete{"BootstrapComplete"};
inline const EventKind EventKind::Disconnect{"Disconnect"};
inline const EventKind EventKind::DurableProgress{"DurableProgress"};
inline const EventKind EventKind::ReconnectCatchup{"ReconnectCatchup"};
inline const EventKind EventKind::ReconnectRebuild{"ReconnectRebuild"};
inline const EventKind EventKind::CatchupProgress{"CatchupProgress"};
inline const EventKind EventKind::PromotionHealthy{"PromotionHealthy"};
inline const EventKind EventKind::RetentionLost{"RetentionLost"};
inline const EventKind EventKind::CatchupTimeout{"CatchupTimeout"};
inline const EventKind EventKind::StartRebuild{"StartRebuild"};
inline const EventKind EventKind::RebuildBaseApplied{"RebuildBaseApplied"};
inline const EventKind EventKind::RebuildTooSlow{"RebuildTooSlow"};
inline const EventKind EventKind::EpochChanged{"EpochChanged"};
inline const EventKind EventKind::Fatal{"Fatal"};

// An instruction to the owner of the state machine. StartRebuild is both an
// event kind and an action; the two are distinct types.
struct Action : base::StringEnum<Action> {
  using StringEnum::StringEnum;
  static const Action GrantSyncEligibility;   // the replica may count towards synchronous durability again
  static const Action RevokeSyncEligibility;  // it may no longer
  static const Action StartCatchup;           // replay the log to the replica from CatchupStartLSN
  static const Action EnterPromotionHold;     // the barrier is reached; the hold period begins
  static const Action AbortRecovery;          // stop the running catch-up or rebuild, drop its reservation
  static const Action StartRebuild;           // rebuild from the given snapshot
  static const Action FailReplica;            // take the replica out of service
};
inline const Action Action::GrantSyncEligibility{"GrantSyncEligibility"};
inline const Action Action::RevokeSyncEligibility{"RevokeSyncEligibility"};
inline const Action Action::StartCatchup{"StartCatchup"};
inline const Action Action::EnterPromotionHold{"EnterPromotionHold"};
inline const Action Action::AbortRecovery{"AbortRecovery"};
inline const Action Action::StartRebuild{"StartRebuild"};
inline const Action Action::FailReplica{"FailReplica"};

// One event about the replica. Fields the kind does not read are ignored.
// Times are plain counters in the caller's unit; they are only compared.
struct Event {
  EventKind Kind{};
  std::uint64_t Epoch = 0;              // epoch announced by EpochChanged
  std::uint64_t Now = 0;                // current time, for PromotionHealthy
  std::uint64_t ReplicaFlushedLSN = 0;  // highest LSN the replica reports durable
  std::uint64_t TargetLSN = 0;          // LSN a catch-up must reach
  std::uint64_t PromotionHoldTill = 0;  // time before which a promotion hold cannot end
  std::string SnapshotID{};              // snapshot a rebuild starts from
  std::uint64_t SnapshotCpLSN = 0;      // that snapshot's checkpoint LSN
  std::string ReservationID{};           // log-retention reservation held for the recovery
  std::uint64_t ReservationTTL = 0;     // the reservation's expiry, stored as given
};

// The outcome of Apply: the actions to carry out, in order, or the error.
// On error the list is empty. Each call returns a fresh list.
struct [[nodiscard]] ApplyResult {
  std::vector<Action> Actions;
  base::Error Err;
};

// The replica record. Plain data: the owner may read every field.
struct FSM {
  fsmv2::State State{};                    // current state
  std::uint64_t Epoch = 0;                // highest epoch the replica has accepted
  std::uint64_t ReplicaFlushedLSN = 0;    // highest LSN the replica reports as durably flushed
  std::uint64_t CatchupStartLSN = 0;      // LSN at which the current catch-up started
  std::uint64_t CatchupTargetLSN = 0;     // LSN the current catch-up must reach
  std::uint64_t PromotionBarrierLSN = 0;  // flushed LSN that enters the promotion hold (= CatchupTargetLSN)
  std::uint64_t PromotionHoldUntil = 0;   // time before which the promotion hold cannot end
  std::string SnapshotID{};                // snapshot of the current rebuild
  std::uint64_t SnapshotCpLSN = 0;        // checkpoint LSN of that snapshot
  std::string RecoveryReservationID{};     // log-retention reservation of the current recovery
  std::uint64_t ReservationExpiry = 0;    // the reservation's expiry, exactly the event's ReservationTTL

  // True exactly when the state is InSync.
  bool IsSyncEligible() const;

  // Applies one event: changes the record in place and returns the actions
  // for the owner. Stale epochs and early PromotionHealthy events are accepted
  // and change nothing. Failed ignores every kind but EpochChanged and Fatal.
  // Errors: "fsmv2: invalid event <kind> in state <state>" for a kind the
  // state does not accept, and for an LSN report below ReplicaFlushedLSN; the
  // record is then unchanged.
  [[nodiscard]] ApplyResult Apply(const Event& event);
};

// A new record in Bootstrapping at `epoch`, every other field zero or empty.
FSM New(std::uint64_t epoch);

base::FieldList FormatFields(const FSM& m);
base::FieldList FormatFields(const Event& e);

}  // namespace fsmv2

#endif  // FSMV2_FSM_H_
