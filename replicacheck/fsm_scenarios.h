// The scenarios of replicacheck: one replica state machine driven along its
// main paths (bootstrap, catch-up with promotion hold, rebuild, epoch change,
// lost reservation, in-sync progress), checking the state and fields reached.
#ifndef REPLICACHECK_FSM_SCENARIOS_H_
#define REPLICACHECK_FSM_SCENARIOS_H_

#include "runner/runner.h"

namespace replicacheck {

void TestFSMBootstrapToInSync(runner::T& t);
void TestFSMCatchupPromotionHoldFlow(runner::T& t);
void TestFSMRebuildFlow(runner::T& t);
void TestFSMEpochChangeAbortsRecovery(runner::T& t);
void TestFSMReservationLostNeedsRebuild(runner::T& t);
void TestFSMDurableProgressWhileInSync(runner::T& t);

}  // namespace replicacheck

#endif  // REPLICACHECK_FSM_SCENARIOS_H_
