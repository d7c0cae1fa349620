// examplecheck: runs its catalogue and exits with the runner's verdict (0 when
// every scenario that ran passed). Takes the runner's flags (-test.v,
// -test.run, -test.list, ...).
#include <vector>

#include "catalogue.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
  std::vector<runner::Scenario> catalogue;
  // Catalogue order is report order: the groups in this order, each in its
  // own order.
  for (auto group : {
           examplecheck::FailoverScenarios(),
       }) {
    catalogue.insert(catalogue.end(), group.begin(), group.end());
  }
  return runner::Main(catalogue, argc, argv);
}
