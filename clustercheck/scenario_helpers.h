// The scenario-side vocabulary shared by the cluster catalogue's groups:
// lookups that fail the scenario instead of dereferencing a missing node, and
// link faults in both directions.
#ifndef CLUSTERCHECK_SCENARIO_HELPERS_H_
#define CLUSTERCHECK_SCENARIO_HELPERS_H_

#include <source_location>
#include <string>

#include "distsim/cluster.h"
#include "runner/runner.h"

namespace clustercheck {

// The node of id; a cluster that lacks a node the scenario built is a model
// bug, reported as "missing node %s" at the caller's line.
distsim::NodeModel& mustNode(runner::T& t, distsim::Cluster& c, const std::string& id,
                             std::source_location caller = std::source_location::current());

// The coordinator's primary, or the fatal failure "missing primary %s".
distsim::NodeModel& mustPrimary(runner::T& t, distsim::Cluster& c,
                                std::source_location caller = std::source_location::current());

// Cuts, or restores, both directions between a and b.
void cutBoth(distsim::Cluster& c, const std::string& a, const std::string& b);
void healBoth(distsim::Cluster& c, const std::string& a, const std::string& b);

}  // namespace clustercheck

#endif  // CLUSTERCHECK_SCENARIO_HELPERS_H_
