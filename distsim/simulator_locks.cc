// Named locks between simulated threads. Contention costs no simulated time:
// an acquire of a held lock parks the acquire event, and the holder's release
// hands the lock at once to a waiter drawn at random, so the simulator
// explores every service order rather than only first-come-first-served.
#include <utility>

#include "distsim/simulator.h"

namespace distsim {

void Simulator::executeLockAcquire(const SimEvent& e) {
  const std::string& name = names->Name(e.Lock);
  LockState& lock = locks[name];  // the first acquire of a name creates its lock
  if (lock.held) {
    // No re-entrancy: the holder's own second acquire waits like any other.
    lock.waiting.push_back(Materialize(e, *names));
    note(e, NoteKind::LockBlocked, 0, names->Intern(lock.holder), Outcome::Blocked);
    return;
  }
  lock.held = true;
  lock.holder = names->Name(e.Thread);
  note(e, NoteKind::LockAcquired);
}

void Simulator::executeLockRelease(const SimEvent& e) {
  const auto it = locks.find(names->Name(e.Lock));  // a release never creates a lock
  if (it == locks.end() || !it->second.held) return silent(e, Outcome::Ignored);
  LockState& lock = it->second;
  const std::string& thread = names->Name(e.Thread);
  if (lock.holder != thread) {
    note(e, NoteKind::LockRejected, 0, names->Intern(lock.holder), Outcome::Rejected);
    return;
  }
  note(e, NoteKind::LockReleased, 0, names->Intern(lock.holder));
  lock.held = false;
  lock.holder.clear();
  if (lock.waiting.empty()) return;

  const int pick = choices_ == nullptr ? rng.Intn(static_cast<int>(lock.waiting.size()))
                                       : static_cast<int>(choices_->Serve(*this, it->first, lock.waiting));
  const auto at = lock.waiting.begin() + pick;
  const SimEvent waiter = Intern(*at, *names);
  lock.waiting.erase(at);  // the other waiters keep their order
  lock.held = true;
  lock.holder = names->Name(waiter.Thread);
  // The grant is the waiter's acquire completing, so it is noted against that
  // event (its time, kind and node), right after the release that caused it.
  note(waiter, NoteKind::LockGranted);
}

}  // namespace distsim
