// The groups of the volumecheck catalogue. Each group lives in its own
// *_scenarios.cc and lists its scenarios in run order at the end of the file;
// main.cc runs the groups in the order it lists them.
#ifndef VOLUMECHECK_CATALOGUE_H_
#define VOLUMECHECK_CATALOGUE_H_

#include <span>

#include "runner/runner.h"

namespace volumecheck {

// model_scenarios.cc: volume models driven with volume events; gates,
// reconnect decisions and traces.
std::span<const runner::Scenario> ModelScenarios();

}  // namespace volumecheck

#endif  // VOLUMECHECK_CATALOGUE_H_
