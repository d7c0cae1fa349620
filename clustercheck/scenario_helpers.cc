/*
 * Looks up nodes and switches links for scenarios. Both lookups end the scenario on a null result
 * before dereferencing it, so they rely on Fatalf not returning; the link helpers make one
 * directed call each way.
 */
#include "clustercheck/scenario_helpers.h"

namespace clustercheck {

distsim::NodeModel& mustNode(runner::T& t, distsim::Cluster& c, const std::string& id,
                             std::source_location caller) {
  // Held in a local so that it lasts until the function returns and covers the Fatalf below.
  auto helper = t.Helper(caller);
  distsim::NodeModel* n = c.findNode(id);
  if (n == nullptr) t.Fatalf("missing node %s", id);
  return *n;
}

distsim::NodeModel& mustPrimary(runner::T& t, distsim::Cluster& c, std::source_location caller) {
  auto helper = t.Helper(caller);
  distsim::NodeModel* n = c.Primary();
  if (n == nullptr) t.Fatalf("missing primary %s", c.Coordinator.PrimaryID);
  return *n;
}

void cutBoth(distsim::Cluster& c, const std::string& a, const std::string& b) {
  c.Disconnect(a, b);
  c.Disconnect(b, a);
}

void healBoth(distsim::Cluster& c, const std::string& a, const std::string& b) {
  c.Connect(a, b);
  c.Connect(b, a);
}

}  // namespace clustercheck
