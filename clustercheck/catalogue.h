// The groups of the clustercheck catalogue, in catalogue order. Each group
// lives in its own *_scenarios.cc and lists its scenarios in source order.
#ifndef CLUSTERCHECK_CATALOGUE_H_
#define CLUSTERCHECK_CATALOGUE_H_

#include <span>

#include "runner/runner.h"

namespace clustercheck {

std::span<const runner::Scenario> CoreScenarios();        // positions 1-16
std::span<const runner::Scenario> FaultScenarios();       // positions 17-30
std::span<const runner::Scenario> PhaseTwoScenarios();    // positions 31-40
std::span<const runner::Scenario> ProtocolScenarios();    // positions 41-47
std::span<const runner::Scenario> RandomSeedScenarios();  // position 48
std::span<const runner::Scenario> ReferenceScenarios();   // positions 49-52
std::span<const runner::Scenario> SimulatorScenarios();   // positions 53-62

}  // namespace clustercheck

#endif  // CLUSTERCHECK_CATALOGUE_H_
