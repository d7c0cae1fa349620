// Pieces of the replica state machine shared by fsm.cc and apply.cc and by
// nobody else: the two field-group resets and the rejection error.
#ifndef FSMV2_INTERNAL_H_
#define FSMV2_INTERNAL_H_

#include "base/error.h"
#include "fsmv2/fsm.h"

namespace fsmv2::internal {

// Resets the catch-up bookkeeping: start, target, barrier, hold time and the
// reservation (identifier and expiry). A recovery that ends or is abandoned
// must not leave a reservation behind.
void clearCatchup(FSM& m);

// Resets the rebuild bookkeeping: the snapshot identifier and its checkpoint.
void clearRebuild(FSM& m);

// The one error of the state machine: "fsmv2: invalid event <kind> in state <state>".
base::Error invalid(const State& state, const EventKind& kind);

}  // namespace fsmv2::internal

#endif  // FSMV2_INTERNAL_H_
