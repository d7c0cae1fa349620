// Protocol version policies: for each of the three versions of the replication
// protocol we compare ("v1", "v1_5", "v2"), what a node should do in five
// recovery situations. The answers are fixed texts, so scenarios can both
// check them and use them to choose which cluster operations to run.
//
// Invariants:
//   (1) Every decision is a pure function of the policy's version and its
//       arguments; the answers are tables, one row per version.
//   (2) A version the tables do not list is accepted in the record and gets
//       the tables' fallback row: no catch-up and the action "unknown".
//   (3) The cluster stores a policy in its Protocol field but none of its
//       operations consults it: only scenarios ask the policy.
//
// Thread-safe: a policy is an immutable value and the tables are read-only.
#ifndef DISTSIM_PROTOCOL_H_
#define DISTSIM_PROTOCOL_H_

#include "base/format.h"
#include "base/string_enum.h"

namespace distsim {

// A version of the replication protocol.
struct ProtocolVersion : base::StringEnum<ProtocolVersion> {
  using StringEnum::StringEnum;
  static const ProtocolVersion V1;    // never catches up: degrade, rebuild or control plane
  static const ProtocolVersion V1_5;  // catches up only at a stable address with surviving history
  static const ProtocolVersion V2;    // decides by recoverability: reserved catch-up or explicit rebuild
};
inline const ProtocolVersion ProtocolVersion::V1{"v1"};
inline const ProtocolVersion ProtocolVersion::V1_5{"v1_5"};
inline const ProtocolVersion ProtocolVersion::V2{"v2"};

// What a policy tells a node to do in a recovery situation.
struct ProtocolAction : base::StringEnum<ProtocolAction> {
  using StringEnum::StringEnum;
  // The version is not one the policy knows.
  static const ProtocolAction Unknown;
  // Brief disconnect.
  static const ProtocolAction DegradeOrRebuild;             // drop the replica, rebuild it later
  static const ProtocolAction CatchupIfHistorySurvives;     // catch up while the primary's log covers the gap
  static const ProtocolAction StallOrControlPlaneRecovery;  // wait, or let the control plane recover it
  static const ProtocolAction ReservedCatchup;              // catch up under a history reservation
  static const ProtocolAction ExplicitRebuild;              // rebuild from a snapshot, explicitly
  // Tail chasing that does not converge.
  static const ProtocolAction Degrade;         // give up on the replica
  static const ProtocolAction StallOrRebuild;  // hold writes, or rebuild
  static const ProtocolAction AbortToRebuild;  // stop chasing and rebuild
  // Tail chasing that converged: the replica simply stays in sync.
  static const ProtocolAction InSync;
  // Restart and rejoin.
  static const ProtocolAction ControlPlaneOnly;                   // only the control plane brings it back
  static const ProtocolAction BackgroundReconnectOrControlPlane;  // reconnect in the background if possible
  static const ProtocolAction DirectReconnectOrControlPlane;      // reconnect directly if possible
  static const ProtocolAction ExplicitReassignmentOrRebuild;      // reassign the replica, rebuilding it
  static const ProtocolAction ExplicitReassignmentThenCatchup;    // reassign the replica, then catch up
};
inline const ProtocolAction ProtocolAction::Unknown{"unknown"};
inline const ProtocolAction ProtocolAction::DegradeOrRebuild{"degrade_or_rebuild"};
inline const ProtocolAction ProtocolAction::CatchupIfHistorySurvives{"catchup_if_history_survives"};
inline const ProtocolAction ProtocolAction::StallOrControlPlaneRecovery{"stall_or_control_plane_recovery"};
inline const ProtocolAction ProtocolAction::ReservedCatchup{"reserved_catchup"};
inline const ProtocolAction ProtocolAction::ExplicitRebuild{"explicit_rebuild"};
inline const ProtocolAction ProtocolAction::Degrade{"degrade"};
inline const ProtocolAction ProtocolAction::StallOrRebuild{"stall_or_rebuild"};
inline const ProtocolAction ProtocolAction::AbortToRebuild{"abort_to_rebuild"};
inline const ProtocolAction ProtocolAction::InSync{"in_sync"};
inline const ProtocolAction ProtocolAction::ControlPlaneOnly{"control_plane_only"};
inline const ProtocolAction ProtocolAction::BackgroundReconnectOrControlPlane{"background_reconnect_or_control_plane"};
inline const ProtocolAction ProtocolAction::DirectReconnectOrControlPlane{"direct_reconnect_or_control_plane"};
inline const ProtocolAction ProtocolAction::ExplicitReassignmentOrRebuild{"explicit_reassignment_or_rebuild"};
inline const ProtocolAction ProtocolAction::ExplicitReassignmentThenCatchup{"explicit_reassignment_then_catchup"};

// The policy of one protocol version. Any version text may be held.
struct ProtocolPolicy {
  ProtocolVersion Version;  // the version whose answers this policy gives

  // Whether a node may try to catch up from the primary's log at all.
  // addressStable: the node comes back at the address it had before.
  bool CanAttemptCatchup(bool addressStable) const;

  // What to do after a brief disconnect. recoverable: the primary's log still
  // covers the history the node lacks.
  ProtocolAction BriefDisconnectAction(bool addressStable, bool recoverable) const;

  // What to do when a catch-up chases the primary's tail. converged: the chase
  // has closed the gap.
  ProtocolAction TailChasingAction(bool converged) const;

  // How a restarted node rejoins.
  ProtocolAction RestartRejoinAction(bool addressStable) const;

  // How a node that restarted at a changed address is brought back.
  ProtocolAction ChangedAddressRestartAction(bool recoverable) const;
};

inline base::FieldList FormatFields(const ProtocolPolicy& p) { return base::Fields("Version", p.Version); }

}  // namespace distsim

#endif  // DISTSIM_PROTOCOL_H_
