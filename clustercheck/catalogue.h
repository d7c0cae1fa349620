// The groups of the clustercheck catalogue. Each group lives in its own
// *_scenarios.cc and lists its scenarios in run order at the end of the file;
// main.cc runs the groups in the order it lists them.
//
// Some scenario names carry a tag after "Test" that says where the situation
// comes from: "S<n>_" is fault situation n of the replication design (legend
// in fault_scenarios.cc), "P02_" a phase-two protocol check (legend in
// phase02_scenarios.cc), "Sim_" a run of the event simulator. Untagged names
// are the core rules, the protocol policies, the random seeds and the
// reference history.
#ifndef CLUSTERCHECK_CATALOGUE_H_
#define CLUSTERCHECK_CATALOGUE_H_

#include <span>

#include "runner/runner.h"

namespace clustercheck {

// core_scenarios.cc: the core safety rules of the cluster model.
std::span<const runner::Scenario> CoreScenarios();
// fault_scenarios.cc: the numbered fault situations (TestS<n>_...).
std::span<const runner::Scenario> FaultScenarios();
// phase02_scenarios.cc: the protocol's decisions made visible (TestP02_...).
std::span<const runner::Scenario> PhaseTwoScenarios();
// protocol_scenarios.cc: the protocol version policies, one decision each.
std::span<const runner::Scenario> ProtocolScenarios();
// random_scenarios.cc: the random explorer over fixed seeds.
std::span<const runner::Scenario> RandomSeedScenarios();
// reference_scenarios.cc: why recovery needs the reference history.
std::span<const runner::Scenario> ReferenceScenarios();
// simulator_scenarios.cc: the event simulator (TestSim_...).
std::span<const runner::Scenario> SimulatorScenarios();

}  // namespace clustercheck

#endif  // CLUSTERCHECK_CATALOGUE_H_
