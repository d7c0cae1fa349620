// replicacheck: runs the replica state-machine scenarios and exits with the
// runner's verdict (0 when every scenario that ran passed).
#include <vector>

#include "replicacheck/catalogue.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
  std::vector<runner::Scenario> catalogue;
  // Catalogue order is report order: the groups in this order, each in its
  // own order.
  for (auto group : {
           replicacheck::FSMScenarios(),
       }) {
    catalogue.insert(catalogue.end(), group.begin(), group.end());
  }
  return runner::Main(catalogue, argc, argv);
}
