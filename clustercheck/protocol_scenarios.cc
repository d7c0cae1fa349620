// The protocol group: the protocol version policies answer as the
// version comparison says. Each scenario pins one decision for every version
// it distinguishes; the first wrong answer ends the scenario.
#include <span>
#include <string>

#include "clustercheck/catalogue.h"
#include "distsim/protocol.h"
#include "runner/runner.h"

namespace clustercheck {
namespace {

using distsim::ProtocolPolicy;
using distsim::ProtocolVersion;

// One expected answer of an action decision and the message that reports a
// different one (its one placeholder is the answer given).
struct ActionCheck {
  ProtocolVersion version;
  // The meaning changes with the decision: addressStable for brief disconnects and restart
  // rejoins, recoverable for changed-address restarts.
  bool first;   // the decision's first argument
  // Only the brief-disconnect loop passes this on; the other tables set it to false and never read
  // it.
  bool second;  // its second argument, for the two-argument decision
  std::string expect;
  const char* failure;
};

// Asks with a stable address, the case in which v1.5 does agree, so a v1 policy that followed the
// v1.5 rule would fail here.
void TestProtocolV1CannotAttemptCatchup(runner::T& t) {
  const ProtocolPolicy p{ProtocolVersion::V1};
  if (p.CanAttemptCatchup(true)) t.Fatal("v1 should never attempt catch-up, even at a stable address");
}

// The two calls differ only in the argument and need opposite answers, so a policy that ignores
// the address fails one of them whichever constant it returns.
void TestProtocolV15CatchupDependsOnStableAddress(runner::T& t) {
  const ProtocolPolicy p{ProtocolVersion::V1_5};
  if (!p.CanAttemptCatchup(true)) t.Fatal("v1.5 should attempt catch-up at a stable address");
  if (p.CanAttemptCatchup(false)) t.Fatal("v1.5 should not attempt catch-up at a changed address");
}

// The changed address is the input that separates v2 from v1.5, which must refuse it.
void TestProtocolV2AllowsCatchupByPolicy(runner::T& t) {
  const ProtocolPolicy p{ProtocolVersion::V2};
  if (!p.CanAttemptCatchup(false)) t.Fatal("v2 should allow catch-up by policy, whatever the address");
}

// The v1.5 rows differ only in the address: stable gives catchup_if_history_survives, changed
// gives stall_or_control_plane_recovery. The v2 rows pair a stable address with an unrecoverable
// node and the reverse, so recoverability has to outweigh the address.
void TestProtocolBriefDisconnectActions(runner::T& t) {
  // first: addressStable, second: recoverable.
  const ActionCheck checks[] = {
      {ProtocolVersion::V1, true, true, "degrade_or_rebuild", "v1 brief-disconnect action = %s"},
      {ProtocolVersion::V1_5, true, true, "catchup_if_history_survives", "v1.5 brief-disconnect action = %s"},
      {ProtocolVersion::V1_5, false, true, "stall_or_control_plane_recovery",
       "v1.5 changed-address brief-disconnect action = %s"},
      {ProtocolVersion::V2, true, false, "explicit_rebuild", "v2 unrecoverable brief-disconnect action = %s"},
      {ProtocolVersion::V2, false, true, "reserved_catchup", "v2 recoverable brief-disconnect action = %s"},
  };
  for (const ActionCheck& c : checks) {
    // The answer is kept as an object because both the String() comparison and the %s of the
    // failure message use it.
    const auto got = ProtocolPolicy{c.version}.BriefDisconnectAction(c.first, c.second);
    if (got.String() != c.expect) t.Fatalf(c.failure, got);
  }
}

void TestProtocolTailChasingActions(runner::T& t) {
  // Every row passes false, so the version alone accounts for the three different answers.
  const ActionCheck checks[] = {
      {ProtocolVersion::V1, false, false, "degrade", "v1 tail-chasing action = %s"},
      {ProtocolVersion::V1_5, false, false, "stall_or_rebuild", "v1.5 tail-chasing action = %s"},
      {ProtocolVersion::V2, false, false, "abort_to_rebuild", "v2 tail-chasing action = %s"},
  };
  for (const ActionCheck& c : checks) {
    const auto got = ProtocolPolicy{c.version}.TailChasingAction(c.first);
    if (got.String() != c.expect) t.Fatalf(c.failure, got);
  }
}

// v1 must answer control_plane_only even at a stable address. v1.5 and v2 get the same input, a
// changed address, and must differ.
void TestProtocolRestartRejoinActions(runner::T& t) {
  // first: addressStable.
  const ActionCheck checks[] = {
      {ProtocolVersion::V1, true, false, "control_plane_only", "v1 restart action = %s"},
      {ProtocolVersion::V1_5, false, false, "control_plane_only", "v1.5 changed-address restart action = %s"},
      {ProtocolVersion::V2, false, false, "explicit_reassignment_or_rebuild",
       "v2 changed-address restart action = %s"},
  };
  for (const ActionCheck& c : checks) {
    const auto got = ProtocolPolicy{c.version}.RestartRejoinAction(c.first);
    if (got.String() != c.expect) t.Fatalf(c.failure, got);
  }
}

// v1 and v1.5 are asked with recoverable true and must still answer control_plane_only. For v2 the
// flag decides: true gives explicit_reassignment_then_catchup, false gives
// explicit_reassignment_or_rebuild.
void TestProtocolChangedAddressRestartActions(runner::T& t) {
  // first: recoverable.
  const ActionCheck checks[] = {
      {ProtocolVersion::V1, true, false, "control_plane_only", "v1 changed-address restart action = %s"},
      {ProtocolVersion::V1_5, true, false, "control_plane_only", "v1.5 changed-address restart action = %s"},
      {ProtocolVersion::V2, true, false, "explicit_reassignment_then_catchup",
       "v2 recoverable changed-address restart action = %s"},
      {ProtocolVersion::V2, false, false, "explicit_reassignment_or_rebuild",
       "v2 unrecoverable changed-address restart action = %s"},
  };
  for (const ActionCheck& c : checks) {
    const auto got = ProtocolPolicy{c.version}.ChangedAddressRestartAction(c.first);
    if (got.String() != c.expect) t.Fatalf(c.failure, got);
  }
}

constexpr runner::Scenario kProtocolScenarios[] = {
    RUNNER_SCENARIO(TestProtocolV1CannotAttemptCatchup),
    RUNNER_SCENARIO(TestProtocolV15CatchupDependsOnStableAddress),
    RUNNER_SCENARIO(TestProtocolV2AllowsCatchupByPolicy),
    RUNNER_SCENARIO(TestProtocolBriefDisconnectActions),
    RUNNER_SCENARIO(TestProtocolTailChasingActions),
    RUNNER_SCENARIO(TestProtocolRestartRejoinActions),
    RUNNER_SCENARIO(TestProtocolChangedAddressRestartActions),
};

}  // namespace

// The array has static storage duration, so the returned span stays valid after the call.
std::span<const runner::Scenario> ProtocolScenarios() { return kProtocolScenarios; }

}  // namespace clustercheck
