// The groups of the replicacheck catalogue. Each group lives in its own
// *_scenarios.cc and lists its scenarios in run order at the end of the file;
// main.cc runs the groups in the order it lists them.
#ifndef REPLICACHECK_CATALOGUE_H_
#define REPLICACHECK_CATALOGUE_H_

#include <span>

#include "runner/runner.h"

namespace replicacheck {

// fsm_scenarios.cc: one replica state machine along its main paths.
std::span<const runner::Scenario> FSMScenarios();

}  // namespace replicacheck

#endif  // REPLICACHECK_CATALOGUE_H_
