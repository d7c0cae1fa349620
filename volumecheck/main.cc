// volumecheck: runs the volume-model scenarios and exits with the runner's
// verdict (0 when every scenario that ran passed).
#include "runner/runner.h"
#include "volumecheck/model_scenarios.h"

namespace {

using namespace volumecheck;

// Catalogue order is report order.
constexpr runner::Scenario kCatalogue[] = {
    RUNNER_SCENARIO(TestModelSyncAllBlocksOnLaggingReplica),
    RUNNER_SCENARIO(TestModelSyncQuorumSurvivesOneLaggingReplica),
    RUNNER_SCENARIO(TestModelCatchupFlowRestoresEligibility),
    RUNNER_SCENARIO(TestModelLongGapRebuildFlow),
    RUNNER_SCENARIO(TestModelPrimaryLeaseLostFencesRecovery),
    RUNNER_SCENARIO(TestModelPromoteReplicaChangesEpoch),
    RUNNER_SCENARIO(TestModelSyncQuorumWithThreeReplicasMixedStates),
    RUNNER_SCENARIO(TestModelFailoverFencesMixedReplicaStates),
    RUNNER_SCENARIO(TestModelRebuildInterruptedByEpochChange),
    RUNNER_SCENARIO(TestModelReservationLostDuringCatchupAfterRebuild),
    RUNNER_SCENARIO(TestModelSyncAllBarrierAcknowledgeTargetLSN),
    RUNNER_SCENARIO(TestModelSyncQuorumBarrierAcknowledgeTargetLSN),
    RUNNER_SCENARIO(TestModelWriteAdmissionReasons),
    RUNNER_SCENARIO(TestModelEvaluateReconnectUsesPlanner),
    RUNNER_SCENARIO(TestModelEvaluateReconnectNeedsRebuildFromPlanner),
    RUNNER_SCENARIO(TestModelEvaluateReconnectCarriesRecoveryClasses),
    RUNNER_SCENARIO(TestModelEvaluateReconnectCanChangeOverTime),
    RUNNER_SCENARIO(TestRunScenarioProducesStateTrace),
    RUNNER_SCENARIO(TestScriptedRecoveryPlannerChangesDecisionOverTime),
    RUNNER_SCENARIO(TestFormatTraceIncludesReplicaStatesAndGates),
};

}  // namespace

int main(int argc, char** argv) { return runner::Main(kCatalogue, argc, argv); }
