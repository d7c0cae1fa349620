// One replicated volume as its primary sees it: epoch, primary and whether it
// serves, commit mode, head and checkpoint LSNs, and one replica state machine
// per replica. Volume events either change the model's own fields or are
// translated into replica events for one replica's state machine; two gates
// say whether a write may be accepted and whether an LSN may be acknowledged.
//
// Invariants:
//   (1) Epoch only grows, by exactly one per PrimaryLeaseLost or PromoteReplica,
//       and only those two kinds move the replicas' epochs.
//   (2) HeadLSN never decreases.
//   (3) Replicas are never added or removed after New.
//   (4) A rejected event changes nothing: the replica state machine leaves its
//       record unchanged and the model's own fields are not touched.
//   (5) Results never depend on the order of the replica map: it is ordered
//       by identifier, and every visit of all replicas is order-independent.
//
// Single-threaded: a model has one owner and no lock. Results depend only on
// the events applied and the planner installed.
#ifndef VOLUMEFSM_MODEL_H_
#define VOLUMEFSM_MODEL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/string_enum.h"
#include "fsmv2/fsm.h"
#include "volumefsm/recovery.h"

namespace volumefsm {

// Commit mode. Any other text is accepted and closes both gates ("unknown_mode").
struct Mode : base::StringEnum<Mode> {
  using StringEnum::StringEnum;
  static const Mode BestEffort;  // "best_effort": the primary's own copy suffices
  static const Mode SyncAll;     // "sync_all": every required replica must be in step
  static const Mode SyncQuorum;  // "sync_quorum": a majority of copies, the primary counting as one
};
inline const Mode Mode::BestEffort{"best_effort"};
inline const Mode Mode::SyncAll{"sync_all"};
inline const Mode Mode::SyncQuorum{"sync_quorum"};

struct PrimaryState : base::StringEnum<PrimaryState> {
  using StringEnum::StringEnum;
  static const PrimaryState Serving;  // "serving": set by New and PromoteReplica
  static const PrimaryState Lost;     // "lost": set by PrimaryLeaseLost
};
inline const PrimaryState PrimaryState::Serving{"serving"};
inline const PrimaryState PrimaryState::Lost{"lost"};

// Volume event kinds. The first four act on the volume itself; the others are
// addressed to the replica named by the event's ReplicaID.
struct EventKind : base::StringEnum<EventKind> {
  using StringEnum::StringEnum;
  static const EventKind WriteCommitted;             // LSN: advances HeadLSN
  static const EventKind CheckpointAdvanced;         // CheckpointLSN
  static const EventKind PrimaryLeaseLost;           // new epoch, primary lost
  static const EventKind PromoteReplica;             // ReplicaID becomes primary under a new epoch
  static const EventKind BarrierCompleted;           // -> DurableProgress
  static const EventKind BootstrapReplica;           // -> BootstrapComplete
  static const EventKind ReplicaDisconnect;          // -> Disconnect
  static const EventKind ReplicaReconnect;           // -> ReconnectCatchup, or ReconnectRebuild without a reservation
  static const EventKind ReplicaNeedsRebuild;        // -> ReconnectRebuild
  static const EventKind ReplicaCatchupProgress;     // -> CatchupProgress
  static const EventKind ReplicaPromotionHealthy;    // -> PromotionHealthy
  static const EventKind ReplicaStartRebuild;        // -> StartRebuild
  static const EventKind ReplicaRebuildBaseApplied;  // -> RebuildBaseApplied
  static const EventKind ReplicaReservationLost;     // -> RetentionLost
  static const EventKind ReplicaCatchupTimeout;      // -> CatchupTimeout
  static const EventKind ReplicaRebuildTooSlow;      // -> RebuildTooSlow
};
inline const EventKind EventKind::WriteCommitted{"WriteCommitted"};
inline const EventKind EventKind::CheckpointAdvanced{"CheckpointAdvanced"};
inline const EventKind EventKind::PrimaryLeaseLost{"PrimaryLeaseLost"};
inline const EventKind EventKind::PromoteReplica{"PromoteReplica"};
inline const EventKind EventKind::BarrierCompleted{"BarrierCompleted"};
inline const EventKind EventKind::BootstrapReplica{"BootstrapReplica"};
inline const EventKind EventKind::ReplicaDisconnect{"ReplicaDisconnect"};
inline const EventKind EventKind::ReplicaReconnect{"ReplicaReconnect"};
inline const EventKind EventKind::ReplicaNeedsRebuild{"ReplicaNeedsRebuild"};
inline const EventKind EventKind::ReplicaCatchupProgress{"ReplicaCatchupProgress"};
inline const EventKind EventKind::ReplicaPromotionHealthy{"ReplicaPromotionHealthy"};
inline const EventKind EventKind::ReplicaStartRebuild{"ReplicaStartRebuild"};
inline const EventKind EventKind::ReplicaRebuildBaseApplied{"ReplicaRebuildBaseApplied"};
inline const EventKind EventKind::ReplicaReservationLost{"ReplicaReservationLost"};
inline const EventKind EventKind::ReplicaCatchupTimeout{"ReplicaCatchupTimeout"};
inline const EventKind EventKind::ReplicaRebuildTooSlow{"ReplicaRebuildTooSlow"};

// One volume event. Fields the kind does not use are ignored.
struct Event {
  EventKind Kind{};
  std::string ReplicaID{};           // the replica addressed (or promoted)
  std::uint64_t LSN = 0;             // committed write, for WriteCommitted
  std::uint64_t CheckpointLSN = 0;   // reported checkpoint, for CheckpointAdvanced
  std::uint64_t ReplicaFlushedLSN = 0;
  std::uint64_t TargetLSN = 0;
  std::uint64_t Now = 0;
  std::uint64_t HoldUntil = 0;       // becomes the replica event's PromotionHoldTill
  std::string SnapshotID{};
  std::uint64_t SnapshotCpLSN = 0;
  std::string ReservationID{};       // empty on ReplicaReconnect means: rebuild
  std::uint64_t ReservationTTL = 0;
};

struct Replica {
  std::string ID{};    // replica identifier
  fsmv2::FSM FSM{};    // the replica's state machine, owned by this record
};

// Why a gate is open or closed; the texts appear in traces.
struct AdmissionReason : base::StringEnum<AdmissionReason> {
  using StringEnum::StringEnum;
  static const AdmissionReason PrimaryNotServing;          // both gates, closed
  static const AdmissionReason BestEffortLocalDurable;     // both gates, open
  static const AdmissionReason AllReplicasSyncEligible;    // write, sync_all, open
  static const AdmissionReason RequiredReplicaNotInSync;   // write, sync_all, closed
  static const AdmissionReason QuorumSyncEligible;         // write, sync_quorum, open
  static const AdmissionReason QuorumNotAvailable;         // write, sync_quorum, closed
  static const AdmissionReason AllReplicasDurable;         // ack, sync_all, open
  static const AdmissionReason RequiredReplicaNotDurable;  // ack, sync_all, closed
  static const AdmissionReason QuorumDurable;              // ack, sync_quorum, open
  static const AdmissionReason DurableQuorumNotAvailable;  // ack, sync_quorum, closed
  static const AdmissionReason UnknownMode;                // both gates, closed
};
inline const AdmissionReason AdmissionReason::PrimaryNotServing{"primary_not_serving"};
inline const AdmissionReason AdmissionReason::BestEffortLocalDurable{"best_effort_local_durable"};
inline const AdmissionReason AdmissionReason::AllReplicasSyncEligible{"all_replicas_sync_eligible"};
inline const AdmissionReason AdmissionReason::RequiredReplicaNotInSync{"required_replica_not_in_sync"};
inline const AdmissionReason AdmissionReason::QuorumSyncEligible{"quorum_sync_eligible"};
inline const AdmissionReason AdmissionReason::QuorumNotAvailable{"quorum_not_available"};
inline const AdmissionReason AdmissionReason::AllReplicasDurable{"all_replicas_durable"};
inline const AdmissionReason AdmissionReason::RequiredReplicaNotDurable{"required_replica_not_durable"};
inline const AdmissionReason AdmissionReason::QuorumDurable{"quorum_durable"};
inline const AdmissionReason AdmissionReason::DurableQuorumNotAvailable{"durable_quorum_not_available"};
inline const AdmissionReason AdmissionReason::UnknownMode{"unknown_mode"};

struct AdmissionDecision {
  bool Allowed = false;
  AdmissionReason Reason{};
};

// The outcome of EvaluateReconnect: the planner's decision always, and the
// error of the replica event it led to, if any.
struct [[nodiscard]] ReconnectResult {
  RecoveryDecision Decision;
  base::Error Err;
};

struct Snapshot;  // scenario.h

struct Model {
  std::uint64_t Epoch = 0;                       // current epoch of the volume
  std::string PrimaryID{};                       // current primary
  volumefsm::PrimaryState PrimaryState{};        // whether the primary serves
  volumefsm::Mode Mode{};                        // commit mode
  std::uint64_t HeadLSN = 0;                     // highest committed LSN on the primary
  std::uint64_t CheckpointLSN = 0;               // highest checkpoint reported; read by nothing else
  std::vector<std::string> RequiredReplicaIDs{};  // replicas that count for the gates, in New's order
  std::map<std::string, volumefsm::Replica> Replicas{};  // every replica by identifier
  std::unique_ptr<RecoveryPlanner> Planner{};    // consulted by EvaluateReconnect; REQUIRES non-null there

  // The replica stored under `id`, or nullptr.
  volumefsm::Replica* Replica(const std::string& id);
  const volumefsm::Replica* Replica(const std::string& id) const;

  // Required replicas that exist and are InSync. A required identifier
  // without a replica counts as not eligible; a listed duplicate counts twice.
  int SyncEligibleCount() const;
  // Required replicas that are sync-eligible and flushed at least to `targetLSN`.
  int DurableReplicaCount(std::uint64_t targetLSN) const;
  // Majority of the copies, the primary counting as one: (required + 1) / 2 + 1.
  int Quorum() const;

  // Whether the primary may accept a new write, and why.
  AdmissionDecision WriteAdmission() const;
  // Whether a write at `targetLSN` may be acknowledged as durable, and why.
  // The primary always counts as one durable copy.
  AdmissionDecision AckAdmission(std::uint64_t targetLSN) const;
  bool CanServeWrite() const;
  bool CanAcknowledgeLSN(std::uint64_t targetLSN) const;

  // Applies one volume event. Volume-level kinds never fail. A replica kind
  // for an identifier outside the map, or an unknown kind, changes nothing.
  // Errors: the replica state machine's rejection of the translated event,
  // unchanged ("fsmv2: invalid event <replica kind> in state <state>").
  [[nodiscard]] base::Error Apply(const Event& event);

  // Asks the planner how `replicaID` should recover, then drives its state
  // machine accordingly: ReplicaReconnect for a catch-up (with the decision's
  // reservation), ReplicaNeedsRebuild otherwise unless it already needs one.
  // The planner is asked first, also for an unknown replica (which is then
  // left alone, without error). Errors: only those of Apply.
  // REQUIRES: Planner is set.
  ReconnectResult EvaluateReconnect(const std::string& replicaID, std::uint64_t flushedLSN,
                                    std::uint64_t targetLSN);

  // A copy of the observable state under the label `step`, both gates
  // included (the ack gate at HeadLSN). Defined with RunScenario.
  volumefsm::Snapshot Snapshot(const std::string& step) const;
};

// A serving model at `epoch` whose replicas each start a fresh state machine
// at that epoch, all required in the order given, with the static planner.
// An identifier given twice keeps one replica but is listed twice.
Model New(std::string primaryID, volumefsm::Mode mode, std::uint64_t epoch,
          const std::vector<std::string>& replicaIDs);

base::FieldList FormatFields(const Event& e);
base::FieldList FormatFields(const AdmissionDecision& d);

}  // namespace volumefsm

#endif  // VOLUMEFSM_MODEL_H_
