// Checks every answer of every protocol version against the comparison the
// versions were designed to: one row per version, one column per decision and
// input, with the action texts spelled out so a mistyped constant shows up.
#include "distsim/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace distsim {
namespace {

TEST(ProtocolPolicyTest, DecisionsByVersion) {
  struct Row {
    std::string version;
    bool catchupStable, catchupChanged;
    // BriefDisconnectAction(addressStable, recoverable).
    std::string briefStableRecoverable, briefStableUnrecoverable, briefChangedRecoverable, briefChangedUnrecoverable;
    // TailChasingAction(false), TailChasingAction(true).
    std::string tailNotConverged, tailConverged;
    // RestartRejoinAction(addressStable).
    std::string rejoinStable, rejoinChanged;
    // ChangedAddressRestartAction(recoverable).
    std::string changedRecoverable, changedUnrecoverable;
  };
  const Row rows[] = {
      {"v1", false, false,
       "degrade_or_rebuild", "degrade_or_rebuild", "degrade_or_rebuild", "degrade_or_rebuild",
       "degrade", "in_sync",
       "control_plane_only", "control_plane_only",
       "control_plane_only", "control_plane_only"},
      {"v1_5", true, false,
       "catchup_if_history_survives", "stall_or_control_plane_recovery", "stall_or_control_plane_recovery",
       "stall_or_control_plane_recovery",
       "stall_or_rebuild", "in_sync",
       "background_reconnect_or_control_plane", "control_plane_only",
       "control_plane_only", "control_plane_only"},
      {"v2", true, true,
       "reserved_catchup", "explicit_rebuild", "reserved_catchup", "explicit_rebuild",
       "abort_to_rebuild", "in_sync",
       "direct_reconnect_or_control_plane", "explicit_reassignment_or_rebuild",
       "explicit_reassignment_then_catchup", "explicit_reassignment_or_rebuild"},
      // Versions the policy does not know, including the empty text and a
      // near miss of a known one, fall back to no catch-up and "unknown".
      {"", false, false, "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
       "unknown", "unknown"},
      {"v3", false, false, "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
       "unknown", "unknown"},
      {"V2", false, false, "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
       "unknown", "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("version=\"" + row.version + "\"");
    const ProtocolPolicy policy{ProtocolVersion{row.version}};
    EXPECT_EQ(policy.CanAttemptCatchup(true), row.catchupStable);
    EXPECT_EQ(policy.CanAttemptCatchup(false), row.catchupChanged);
    EXPECT_EQ(policy.BriefDisconnectAction(true, true).String(), row.briefStableRecoverable);
    EXPECT_EQ(policy.BriefDisconnectAction(true, false).String(), row.briefStableUnrecoverable);
    EXPECT_EQ(policy.BriefDisconnectAction(false, true).String(), row.briefChangedRecoverable);
    EXPECT_EQ(policy.BriefDisconnectAction(false, false).String(), row.briefChangedUnrecoverable);
    EXPECT_EQ(policy.TailChasingAction(false).String(), row.tailNotConverged);
    EXPECT_EQ(policy.TailChasingAction(true).String(), row.tailConverged);
    EXPECT_EQ(policy.RestartRejoinAction(true).String(), row.rejoinStable);
    EXPECT_EQ(policy.RestartRejoinAction(false).String(), row.rejoinChanged);
    EXPECT_EQ(policy.ChangedAddressRestartAction(true).String(), row.changedRecoverable);
    EXPECT_EQ(policy.ChangedAddressRestartAction(false).String(), row.changedUnrecoverable);
  }
}

}  // namespace
}  // namespace distsim
