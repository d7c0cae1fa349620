// The simulator's named locks: a lock is held by at most one thread, and the
// acquires that found it held wait, parked, until a release serves one.
//
// Invariants:
//   (1) A lock has at most one holder. A free lock has none; a held lock
//       names one, and the lock-holder check (kLockHolder) reports one that
//       does not.
//   (2) waiting keeps the parked acquires in arrival order; a release serves
//       one of them drawn at random (or asked of SimChoices::Serve), and the
//       others keep their order.
//
// A plain record: the simulator changes it (EvLockAcquire, EvLockRelease),
// and the invariant checks read it, so it sits below both.
#ifndef DISTSIM_LOCKS_H_
#define DISTSIM_LOCKS_H_

#include <map>
#include <string>
#include <vector>

#include "distsim/sim_event.h"

namespace distsim {

// One named lock.
struct LockState {
  bool held = false;
  std::string holder;          // ThreadID of the holder; empty when free
  std::vector<Event> waiting;  // parked acquire events, in arrival order
};

// A simulator's locks, by name; the first acquire of a name creates its lock.
using LockTable = std::map<std::string, LockState>;

}  // namespace distsim

#endif  // DISTSIM_LOCKS_H_
