// replicacheck: runs the replica state-machine scenarios and exits with the
// runner's verdict (0 when every scenario that ran passed).
#include "replicacheck/fsm_scenarios.h"
#include "runner/runner.h"

namespace {

using namespace replicacheck;

// Catalogue order is report order.
constexpr runner::Scenario kCatalogue[] = {
    RUNNER_SCENARIO(TestFSMBootstrapToInSync),
    RUNNER_SCENARIO(TestFSMCatchupPromotionHoldFlow),
    RUNNER_SCENARIO(TestFSMRebuildFlow),
    RUNNER_SCENARIO(TestFSMEpochChangeAbortsRecovery),
    RUNNER_SCENARIO(TestFSMReservationLostNeedsRebuild),
    RUNNER_SCENARIO(TestFSMDurableProgressWhileInSync),
};

}  // namespace

int main(int argc, char** argv) { return runner::Main(kCatalogue, argc, argv); }
