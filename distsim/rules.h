// How a run goes besides its seed and workload (RunRules): the protocol's
// variants it runs under and whether the progress check follows it. The
// explorer, the simulator's workloads and the programs above them all take
// one, so it sits below the progress check that reads it.
//
// Invariants:
//   (1) The default value is the catalogue's: no variant, no progress check,
//       so a run under RunRules{} has the catalogue's verdict and trace.
//
// A plain value: copy it freely, on any thread.
#ifndef DISTSIM_RULES_H_
#define DISTSIM_RULES_H_

#include "distsim/variant.h"

namespace distsim {

struct RunRules {
  VariantSet Variants;          // the protocol's variants (distsim/variant.h)
  bool CheckProgress = false;   // whether the quiet phase and its stall check follow the run (distsim/progress.h)
};

}  // namespace distsim

#endif  // DISTSIM_RULES_H_
