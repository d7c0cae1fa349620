// The scenarios of volumecheck: volume models driven with volume events,
// checking replica states, admission gates, reconnect decisions and traces.
#ifndef VOLUMECHECK_MODEL_SCENARIOS_H_
#define VOLUMECHECK_MODEL_SCENARIOS_H_

#include "runner/runner.h"

namespace volumecheck {

// Declares the scenario entry points, free functions in one namespace that return nothing and
// receive the runner's T by reference, so a scenario has no return value to report through.
void TestModelSyncAllBlocksOnLaggingReplica(runner::T& t);
// With two required replicas Quorum() is 3 / 2 + 1 = 2 and the primary already supplies one copy,
// so one eligible replica is enough.
void TestModelSyncQuorumSurvivesOneLaggingReplica(runner::T& t);
void TestModelCatchupFlowRestoresEligibility(runner::T& t);
void TestModelLongGapRebuildFlow(runner::T& t);
void TestModelPrimaryLeaseLostFencesRecovery(runner::T& t);
void TestModelPromoteReplicaChangesEpoch(runner::T& t);
void TestModelSyncQuorumWithThreeReplicasMixedStates(runner::T& t);
void TestModelFailoverFencesMixedReplicaStates(runner::T& t);
void TestModelRebuildInterruptedByEpochChange(runner::T& t);
void TestModelReservationLostDuringCatchupAfterRebuild(runner::T& t);
void TestModelSyncAllBarrierAcknowledgeTargetLSN(runner::T& t);
void TestModelSyncQuorumBarrierAcknowledgeTargetLSN(runner::T& t);
// The gate tests the primary state before the mode, so a primary that is not serving yields
// PrimaryNotServing even when the mode is unknown too.
void TestModelWriteAdmissionReasons(runner::T& t);
void TestModelEvaluateReconnectUsesPlanner(runner::T& t);
void TestModelEvaluateReconnectNeedsRebuildFromPlanner(runner::T& t);
void TestModelEvaluateReconnectCarriesRecoveryClasses(runner::T& t);
void TestModelEvaluateReconnectCanChangeOverTime(runner::T& t);
void TestRunScenarioProducesStateTrace(runner::T& t);
void TestScriptedRecoveryPlannerChangesDecisionOverTime(runner::T& t);
void TestFormatTraceIncludesReplicaStatesAndGates(runner::T& t);

}  // namespace volumecheck

#endif  // VOLUMECHECK_MODEL_SCENARIOS_H_
