#include "distsim/protocol.h"

#include <span>

namespace distsim {
namespace {

using A = ProtocolAction;
using V = ProtocolVersion;

// Every table below has one row per known version, in the order "v1", "v1_5",
// "v2", and ends with the row for any other version (empty version text),
// which a lookup falls back to. The tables are function-local so that they are
// built after the enumeration values they copy, and only once.
template <typename Row>
const Row& rowFor(std::span<const Row> rows, const ProtocolVersion& version) {
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    if (rows[i].version == version) return rows[i];
  }
  return rows.back();
}

// CanAttemptCatchup.
struct CatchupRow {
  V version;
  bool addressStable;
  bool addressChanged;
};
std::span<const CatchupRow> catchupTable() {
  static const CatchupRow rows[] = {
      {V::V1, false, false},
      {V::V1_5, true, false},
      {V::V2, true, true},
      {V{}, false, false},
  };
  return rows;
}

// BriefDisconnectAction, by address stability and recoverability.
struct BriefDisconnectRow {
  V version;
  A stableRecoverable;
  A stableUnrecoverable;
  A changedRecoverable;
  A changedUnrecoverable;
};
std::span<const BriefDisconnectRow> briefDisconnectTable() {
  static const BriefDisconnectRow rows[] = {
      {V::V1, A::DegradeOrRebuild, A::DegradeOrRebuild, A::DegradeOrRebuild, A::DegradeOrRebuild},
      {V::V1_5, A::CatchupIfHistorySurvives, A::StallOrControlPlaneRecovery, A::StallOrControlPlaneRecovery,
       A::StallOrControlPlaneRecovery},
      {V::V2, A::ReservedCatchup, A::ExplicitRebuild, A::ReservedCatchup, A::ExplicitRebuild},
      {V{}, A::Unknown, A::Unknown, A::Unknown, A::Unknown},
  };
  return rows;
}

// TailChasingAction. A chase that converged leaves the replica in sync under
// every known version; only the non-converged case differs between them.
struct TailChasingRow {
  V version;
  A converged;
  A notConverged;
};
std::span<const TailChasingRow> tailChasingTable() {
  static const TailChasingRow rows[] = {
      {V::V1, A::InSync, A::Degrade},
      {V::V1_5, A::InSync, A::StallOrRebuild},
      {V::V2, A::InSync, A::AbortToRebuild},
      {V{}, A::Unknown, A::Unknown},
  };
  return rows;
}

// RestartRejoinAction.
struct RestartRejoinRow {
  V version;
  A addressStable;
  A addressChanged;
};
std::span<const RestartRejoinRow> restartRejoinTable() {
  static const RestartRejoinRow rows[] = {
      {V::V1, A::ControlPlaneOnly, A::ControlPlaneOnly},
      {V::V1_5, A::BackgroundReconnectOrControlPlane, A::ControlPlaneOnly},
      {V::V2, A::DirectReconnectOrControlPlane, A::ExplicitReassignmentOrRebuild},
      {V{}, A::Unknown, A::Unknown},
  };
  return rows;
}

// ChangedAddressRestartAction. Other versions answer "unknown", as every
// other action decision does for them.
struct ChangedAddressRow {
  V version;
  A recoverable;
  A unrecoverable;
};
std::span<const ChangedAddressRow> changedAddressTable() {
  static const ChangedAddressRow rows[] = {
      {V::V1, A::ControlPlaneOnly, A::ControlPlaneOnly},
      {V::V1_5, A::ControlPlaneOnly, A::ControlPlaneOnly},
      {V::V2, A::ExplicitReassignmentThenCatchup, A::ExplicitReassignmentOrRebuild},
      {V{}, A::Unknown, A::Unknown},
  };
  return rows;
}

}  // namespace

bool ProtocolPolicy::CanAttemptCatchup(bool addressStable) const {
  const CatchupRow& row = rowFor(catchupTable(), Version);
  return addressStable ? row.addressStable : row.addressChanged;
}

ProtocolAction ProtocolPolicy::BriefDisconnectAction(bool addressStable, bool recoverable) const {
  const BriefDisconnectRow& row = rowFor(briefDisconnectTable(), Version);
  if (addressStable) return recoverable ? row.stableRecoverable : row.stableUnrecoverable;
  return recoverable ? row.changedRecoverable : row.changedUnrecoverable;
}

ProtocolAction ProtocolPolicy::TailChasingAction(bool converged) const {
  const TailChasingRow& row = rowFor(tailChasingTable(), Version);
  return converged ? row.converged : row.notConverged;
}

ProtocolAction ProtocolPolicy::RestartRejoinAction(bool addressStable) const {
  const RestartRejoinRow& row = rowFor(restartRejoinTable(), Version);
  return addressStable ? row.addressStable : row.addressChanged;
}

ProtocolAction ProtocolPolicy::ChangedAddressRestartAction(bool recoverable) const {
  const ChangedAddressRow& row = rowFor(changedAddressTable(), Version);
  return recoverable ? row.recoverable : row.unrecoverable;
}

}  // namespace distsim
