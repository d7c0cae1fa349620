// Apply and EvaluateReconnect of the volume model. Both kinds of event are
// tables: volume-level kinds map to a handler on the model, replica kinds map
// to a translation into the replica state machine's event.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "volumefsm/model.h"

namespace volumefsm {
namespace {

// --- Volume-level kinds -----------------------------------------------------

using VolumeHandler = base::Error (*)(Model& m, const Event& e);

// A new epoch reaches every replica. The state machine never rejects
// EpochChanged, so in practice every replica is visited; should one reject
// it, the replicas after it keep the old epoch and the error is returned.
base::Error fenceReplicas(Model& m) {
  const fsmv2::Event epochChanged{.Kind = fsmv2::EventKind::EpochChanged, .Epoch = m.Epoch};
  for (auto& [id, replica] : m.Replicas) {
    if (base::Error err = replica.FSM.Apply(epochChanged).Err) return err;
  }
  return {};
}

base::Error writeCommitted(Model& m, const Event& e) {
  // A commit report that does not move the head forward still counts as one
  // more write: the head must never go back nor stand still on a commit.
  m.HeadLSN = e.LSN > m.HeadLSN ? e.LSN : m.HeadLSN + 1;
  return {};
}

base::Error checkpointAdvanced(Model& m, const Event& e) {
  if (e.CheckpointLSN > m.CheckpointLSN) m.CheckpointLSN = e.CheckpointLSN;
  return {};
}

base::Error primaryLeaseLost(Model& m, const Event&) {
  m.PrimaryState = PrimaryState::Lost;
  ++m.Epoch;
  return fenceReplicas(m);
}

// The promoted identifier need not be a replica; it stays in the replica map
// and in RequiredReplicaIDs if it is one.
base::Error promoteReplica(Model& m, const Event& e) {
  m.PrimaryID = e.ReplicaID;
  m.PrimaryState = PrimaryState::Serving;
  ++m.Epoch;
  return fenceReplicas(m);
}

struct VolumeRow {
  EventKind kind;
  VolumeHandler handler;
};

const std::vector<VolumeRow>& volumeKinds() {
  static const std::vector<VolumeRow> table = {
      {EventKind::WriteCommitted, &writeCommitted},
      {EventKind::CheckpointAdvanced, &checkpointAdvanced},
      {EventKind::PrimaryLeaseLost, &primaryLeaseLost},
      {EventKind::PromoteReplica, &promoteReplica},
  };
  return table;
}

// --- Replica kinds ----------------------------------------------------------

// Builds the replica event from the volume event. The replica event's Epoch
// stays 0: only the two epoch-changing kinds above move replica epochs.
using Translation = fsmv2::Event (*)(const Event& e);

struct ReplicaRow {
  EventKind kind;
  Translation translate;
};

const std::vector<ReplicaRow>& replicaKinds() {
  using RK = fsmv2::EventKind;
  static const std::vector<ReplicaRow> table = {
      {EventKind::BarrierCompleted,
       [](const Event& e) { return fsmv2::Event{.Kind = RK::DurableProgress, .ReplicaFlushedLSN = e.ReplicaFlushedLSN}; }},
      {EventKind::BootstrapReplica,
       [](const Event& e) {
         return fsmv2::Event{.Kind = RK::BootstrapComplete, .ReplicaFlushedLSN = e.ReplicaFlushedLSN};
       }},
      {EventKind::ReplicaDisconnect, [](const Event&) { return fsmv2::Event{.Kind = RK::Disconnect}; }},
      // Without a reservation the log tail cannot be held for a catch-up, so
      // the only way back is a rebuild.
      {EventKind::ReplicaReconnect,
       [](const Event& e) {
         if (e.ReservationID.empty()) return fsmv2::Event{.Kind = RK::ReconnectRebuild};
         return fsmv2::Event{.Kind = RK::ReconnectCatchup,
                             .ReplicaFlushedLSN = e.ReplicaFlushedLSN,
                             .TargetLSN = e.TargetLSN,
                             .ReservationID = e.ReservationID,
                             .ReservationTTL = e.ReservationTTL};
       }},
      {EventKind::ReplicaNeedsRebuild, [](const Event&) { return fsmv2::Event{.Kind = RK::ReconnectRebuild}; }},
      {EventKind::ReplicaCatchupProgress,
       [](const Event& e) {
         return fsmv2::Event{
             .Kind = RK::CatchupProgress, .ReplicaFlushedLSN = e.ReplicaFlushedLSN, .PromotionHoldTill = e.HoldUntil};
       }},
      {EventKind::ReplicaPromotionHealthy,
       [](const Event& e) { return fsmv2::Event{.Kind = RK::PromotionHealthy, .Now = e.Now}; }},
      {EventKind::ReplicaStartRebuild,
       [](const Event& e) {
         return fsmv2::Event{.Kind = RK::StartRebuild,
                             .SnapshotID = e.SnapshotID,
                             .SnapshotCpLSN = e.SnapshotCpLSN,
                             .ReservationID = e.ReservationID,
                             .ReservationTTL = e.ReservationTTL};
       }},
      {EventKind::ReplicaRebuildBaseApplied,
       [](const Event& e) { return fsmv2::Event{.Kind = RK::RebuildBaseApplied, .TargetLSN = e.TargetLSN}; }},
      {EventKind::ReplicaReservationLost, [](const Event&) { return fsmv2::Event{.Kind = RK::RetentionLost}; }},
      {EventKind::ReplicaCatchupTimeout, [](const Event&) { return fsmv2::Event{.Kind = RK::CatchupTimeout}; }},
      {EventKind::ReplicaRebuildTooSlow, [](const Event&) { return fsmv2::Event{.Kind = RK::RebuildTooSlow}; }},
  };
  return table;
}

template <typename Row>
const Row* find(const std::vector<Row>& table, const EventKind& kind) {
  for (const Row& row : table) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

base::Error Model::Apply(const Event& event) {
  if (const VolumeRow* row = find(volumeKinds(), event.Kind)) return row->handler(*this, event);
  volumefsm::Replica* replica = Replica(event.ReplicaID);
  if (replica == nullptr) return {};  // not one of ours: ignored
  const ReplicaRow* row = find(replicaKinds(), event.Kind);
  if (row == nullptr) return {};  // no replica meaning: ignored
  // The actions are for a real data path, which this model does not have.
  return replica->FSM.Apply(row->translate(event)).Err;
}

ReconnectResult Model::EvaluateReconnect(const std::string& replicaID, std::uint64_t flushedLSN,
                                         std::uint64_t targetLSN) {
  if (Planner == nullptr) {
    std::fprintf(stderr, "volumefsm: EvaluateReconnect on a model without a planner\n");
    std::abort();
  }
  // Planned first: a scripted planner moves on even for an unknown replica.
  RecoveryDecision decision = Planner->PlanReconnect(replicaID, flushedLSN, targetLSN);
  const volumefsm::Replica* replica = Replica(replicaID);
  if (replica == nullptr) return {std::move(decision), {}};
  if (decision.Disposition == RecoveryDisposition::Catchup) {
    base::Error err = Apply(Event{.Kind = EventKind::ReplicaReconnect,
                                  .ReplicaID = replicaID,
                                  .ReplicaFlushedLSN = flushedLSN,
                                  .TargetLSN = targetLSN,
                                  .ReservationID = decision.ReservationID,
                                  .ReservationTTL = decision.ReservationTTL});
    return {std::move(decision), std::move(err)};
  }
  if (replica->FSM.State == fsmv2::State::NeedsRebuild) return {std::move(decision), {}};
  base::Error err = Apply(Event{.Kind = EventKind::ReplicaNeedsRebuild, .ReplicaID = replicaID});
  return {std::move(decision), std::move(err)};
}

}  // namespace volumefsm
