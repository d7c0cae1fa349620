// The two planners that come with the volume model.
#include "volumefsm/recovery.h"

namespace volumefsm {

// Labels and values are paired by hand, so a field added to RecoveryDecision stays out of this
// list until it is named here too.
base::FieldList FormatFields(const RecoveryDecision& d) {
  return base::Fields("Disposition", d.Disposition, "ReservationID", d.ReservationID, "ReservationTTL",
                      d.ReservationTTL, "Reason", d.Reason, "Classes", d.Classes);
}

RecoveryDecision StaticRecoveryPlanner::PlanReconnect(const std::string& replicaID, std::uint64_t flushedLSN,
                                                      std::uint64_t targetLSN) {
  // The comparison is strict: flushed 40 with target 41 gives a catch-up, while 40 with 40 falls
  // through to the rebuild.
  if (targetLSN > flushedLSN) {
    return RecoveryDecision{.Disposition = RecoveryDisposition::Catchup,
                            .ReservationID = replicaID + "-resv",
                            .ReservationTTL = 100,
                            .Reason = "static_recoverable_window",
                            .Classes = {RecoveryClass::WalInline}};
  }
  return RecoveryDecision{.Disposition = RecoveryDisposition::NeedsRebuild,
                          .Reason = "static_no_recoverable_window"};
}

RecoveryDecision ScriptedRecoveryPlanner::PlanReconnect(const std::string&, std::uint64_t, std::uint64_t) {
  // Must come before the last line, because back() on an empty vector is undefined.
  if (Decisions.empty()) {
    return RecoveryDecision{.Disposition = RecoveryDisposition::NeedsRebuild, .Reason = "scripted_no_decision"};
  }
  // With two decisions, successive calls return entries 0, 1, 1, 1. A decision appended after that
  // is handed out next, since index stopped at the old size.
  if (index < Decisions.size()) return Decisions[index++];
  return Decisions.back();
}

}  // namespace volumefsm
