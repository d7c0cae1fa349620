// Construction, replica counts and the two admission gates of the volume model.
#include "volumefsm/model.h"

#include <vector>

namespace volumefsm {
namespace {

// How a commit mode counts copies.
enum class Rule {
  LocalOnly,      // the primary's own copy is enough; replicas are not looked at
  EveryRequired,  // every required replica must count
  Quorum,         // replicas that count, plus the primary, must reach Quorum()
};

// The gates as a table: mode -> counting rule and the four answers.
struct ModeRule {
  volumefsm::Mode mode;
  Rule rule;
  AdmissionReason writeAllowed, writeDenied;
  AdmissionReason ackAllowed, ackDenied;
};

const std::vector<ModeRule>& modeRules() {
  static const std::vector<ModeRule> table = {
      {Mode::BestEffort, Rule::LocalOnly,  //
       AdmissionReason::BestEffortLocalDurable, AdmissionReason{},  //
       AdmissionReason::BestEffortLocalDurable, AdmissionReason{}},
      {Mode::SyncAll, Rule::EveryRequired,  //
       AdmissionReason::AllReplicasSyncEligible, AdmissionReason::RequiredReplicaNotInSync,
       AdmissionReason::AllReplicasDurable, AdmissionReason::RequiredReplicaNotDurable},
      {Mode::SyncQuorum, Rule::Quorum,  //
       AdmissionReason::QuorumSyncEligible, AdmissionReason::QuorumNotAvailable,
       AdmissionReason::QuorumDurable, AdmissionReason::DurableQuorumNotAvailable},
  };
  return table;
}

const ModeRule* ruleFor(const volumefsm::Mode& mode) {
  for (const ModeRule& row : modeRules()) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

// `counted` required replicas count out of `required`; the primary is one more copy.
bool ruleHolds(Rule rule, int counted, int required, int quorum) {
  switch (rule) {
    case Rule::LocalOnly:
      return true;
    case Rule::EveryRequired:
      return counted == required;
    case Rule::Quorum:
      return counted + 1 >= quorum;
  }
  return false;
}

// Shared by both gates. `counted`: required replicas that count for this
// gate (sync-eligible for writes, durable at the target for acks).
AdmissionDecision admit(const Model& m, bool forAck, int counted) {
  if (m.PrimaryState != PrimaryState::Serving) return {false, AdmissionReason::PrimaryNotServing};
  const ModeRule* row = ruleFor(m.Mode);
  if (row == nullptr) return {false, AdmissionReason::UnknownMode};
  const bool allowed = ruleHolds(row->rule, counted, static_cast<int>(m.RequiredReplicaIDs.size()), m.Quorum());
  if (forAck) return {allowed, allowed ? row->ackAllowed : row->ackDenied};
  return {allowed, allowed ? row->writeAllowed : row->writeDenied};
}

}  // namespace

Model New(std::string primaryID, volumefsm::Mode mode, std::uint64_t epoch,
          const std::vector<std::string>& replicaIDs) {
  Model m;
  m.Epoch = epoch;
  m.PrimaryID = std::move(primaryID);
  m.PrimaryState = PrimaryState::Serving;
  m.Mode = std::move(mode);
  m.Planner = std::make_unique<StaticRecoveryPlanner>();
  for (const std::string& id : replicaIDs) {
    m.Replicas.insert_or_assign(id, volumefsm::Replica{.ID = id, .FSM = fsmv2::New(epoch)});
    m.RequiredReplicaIDs.push_back(id);
  }
  return m;
}

volumefsm::Replica* Model::Replica(const std::string& id) {
  auto it = Replicas.find(id);
  return it == Replicas.end() ? nullptr : &it->second;
}

const volumefsm::Replica* Model::Replica(const std::string& id) const {
  auto it = Replicas.find(id);
  return it == Replicas.end() ? nullptr : &it->second;
}

int Model::SyncEligibleCount() const {
  int count = 0;
  for (const std::string& id : RequiredReplicaIDs) {
    const volumefsm::Replica* r = Replica(id);
    if (r != nullptr && r->FSM.IsSyncEligible()) ++count;
  }
  return count;
}

int Model::DurableReplicaCount(std::uint64_t targetLSN) const {
  int count = 0;
  for (const std::string& id : RequiredReplicaIDs) {
    const volumefsm::Replica* r = Replica(id);
    if (r != nullptr && r->FSM.IsSyncEligible() && r->FSM.ReplicaFlushedLSN >= targetLSN) ++count;
  }
  return count;
}

int Model::Quorum() const {
  const int copies = static_cast<int>(RequiredReplicaIDs.size()) + 1;  // the primary is one copy
  return copies / 2 + 1;
}

AdmissionDecision Model::WriteAdmission() const {
  return admit(*this, /*forAck=*/false, SyncEligibleCount());
}

AdmissionDecision Model::AckAdmission(std::uint64_t targetLSN) const {
  return admit(*this, /*forAck=*/true, DurableReplicaCount(targetLSN));
}

bool Model::CanServeWrite() const { return WriteAdmission().Allowed; }

bool Model::CanAcknowledgeLSN(std::uint64_t targetLSN) const { return AckAdmission(targetLSN).Allowed; }

base::FieldList FormatFields(const Event& e) {
  return base::Fields("Kind", e.Kind, "ReplicaID", e.ReplicaID, "LSN", e.LSN, "CheckpointLSN", e.CheckpointLSN,
                      "ReplicaFlushedLSN", e.ReplicaFlushedLSN, "TargetLSN", e.TargetLSN, "Now", e.Now,
                      "HoldUntil", e.HoldUntil, "SnapshotID", e.SnapshotID, "SnapshotCpLSN", e.SnapshotCpLSN,
                      "ReservationID", e.ReservationID, "ReservationTTL", e.ReservationTTL);
}

base::FieldList FormatFields(const AdmissionDecision& d) {
  return base::Fields("Allowed", d.Allowed, "Reason", d.Reason);
}

}  // namespace volumefsm
