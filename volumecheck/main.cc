// volumecheck: runs the volume-model scenarios and exits with the runner's
// verdict (0 when every scenario that ran passed).
#include <vector>

#include "runner/runner.h"
#include "volumecheck/catalogue.h"

int main(int argc, char** argv) {
  std::vector<runner::Scenario> catalogue;
  // Catalogue order is report order: the groups in this order, each in its
  // own order.
  for (auto group : {
           volumecheck::ModelScenarios(),
       }) {
    catalogue.insert(catalogue.end(), group.begin(), group.end());
  }
  return runner::Main(catalogue, argc, argv);
}
