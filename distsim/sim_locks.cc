// Named locks between simulated threads. Contention costs no simulated time:
// an acquire of a held lock parks the acquire event, and the holder's release
// hands the lock at once to a waiter drawn at random, so the simulator
// explores every service order rather than only first-come-first-served.
#include <utility>

#include "distsim/simulator.h"

namespace distsim {

void Simulator::executeLockAcquire(const Event& e) {
  const std::string& name = e.Payload.LockName;
  const std::string& thread = e.Payload.ThreadID;
  lockState& lock = locks[name];  // the first acquire of a name creates its lock
  if (lock.held) {
    // No re-entrancy: the holder's own second acquire waits like any other.
    lock.waiting.push_back(e);
    record(e, base::Sprintf("lock %s BLOCKED %s (held by %s)", name, thread, lock.holder));
    return;
  }
  lock.held = true;
  lock.holder = thread;
  record(e, base::Sprintf("lock %s acquired by %s", name, thread));
}

void Simulator::executeLockRelease(const Event& e) {
  const std::string& name = e.Payload.LockName;
  const std::string& thread = e.Payload.ThreadID;
  const auto it = locks.find(name);  // a release never creates a lock
  if (it == locks.end() || !it->second.held) return;
  lockState& lock = it->second;
  if (lock.holder != thread) {
    record(e, base::Sprintf("lock %s release REJECTED: %s is not holder (held by %s)", name, thread, lock.holder));
    return;
  }
  record(e, base::Sprintf("lock %s released by %s", name, lock.holder));
  lock.held = false;
  lock.holder.clear();
  if (lock.waiting.empty()) return;

  const int pick = rng.Intn(static_cast<int>(lock.waiting.size()));
  const auto at = lock.waiting.begin() + pick;
  Event waiter = std::move(*at);
  lock.waiting.erase(at);  // the other waiters keep their order
  lock.held = true;
  lock.holder = waiter.Payload.ThreadID;
  // The grant is the waiter's acquire completing, so it is noted against that
  // event (its time, kind and node), right after the release that caused it.
  record(waiter, base::Sprintf("lock %s granted to %s (was waiting)", name, lock.holder));
}

}  // namespace distsim
