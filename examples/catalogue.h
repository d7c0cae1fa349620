// The groups of the examplecheck catalogue. Each group lives in its own
// *_scenarios.cc and lists its scenarios in run order at the end of the file;
// main.cc runs the groups in the order it lists them.
#ifndef EXAMPLECHECK_CATALOGUE_H_
#define EXAMPLECHECK_CATALOGUE_H_

#include <span>

#include "runner/runner.h"

namespace examplecheck {

// failover_scenarios.cc: committed writes across a promotion.
std::span<const runner::Scenario> FailoverScenarios();

}  // namespace examplecheck

#endif  // EXAMPLECHECK_CATALOGUE_H_
