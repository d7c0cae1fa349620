// clustercheck: runs the cluster-model and simulator scenario catalogue.
#include <vector>

#include "clustercheck/catalogue.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
  std::vector<runner::Scenario> catalogue;
  // Catalogue order is report order: the groups in this order, each in its
  // own order.
  for (auto group : {
           clustercheck::CoreScenarios(),
           clustercheck::FaultScenarios(),
           clustercheck::PhaseTwoScenarios(),
           clustercheck::ProtocolScenarios(),
           clustercheck::RandomSeedScenarios(),
           clustercheck::ReferenceScenarios(),
           clustercheck::SimulatorScenarios(),
       }) {
    catalogue.insert(catalogue.end(), group.begin(), group.end());
  }
  return runner::Main(catalogue, argc, argv);
}
