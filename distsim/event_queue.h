// The event queue: the events of the earliest time in a run of their own,
// in ID order, and every other event in a binary min-heap of 16-byte
// (Time, ID|slot) keys; both name slots of a slab of SimEvent bodies, so that
// sifting and drawing move keys only.
//
// Why the run: a draw among k simultaneous events must consume the k-1 draws
// of a shuffle, but need not order the k events again for every draw. Taken
// out of the heap once, in ID order, they stay in that order: a draw then
// costs its k-1 draws, a pass over them and the removal of one key, however
// many events the earliest time holds.
//
// Invariants:
//   (1) (Time, ID) orders all events totally (IDs are unique), so the order in
//       which events leave depends neither on the heap's layout nor on which
//       events are in the run.
//   (2) Every key names exactly one live slot, and every live slot one key.
//   (3) When the run is not empty, it holds every queued event of frontTime_,
//       ascending by ID, and no heap key has that time. The heap may hold
//       earlier events (queued after the run was formed); the earliest time
//       is the least of frontTime_ and the heap's top.
//
// Operations: Push; Front and Top; HeapPop; PopDrawnAmongEarliest (the
// simulator's step) and, for a caller that chooses itself, CountEarliest,
// EarliestAt and PopEarliestAt; RemoveIf (a crash); Events and ForEach.
//
// Thread-compatible: a queue belongs to one simulator and its thread.
#ifndef DISTSIM_EVENT_QUEUE_H_
#define DISTSIM_EVENT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/rand.h"
#include "distsim/sim_event.h"

namespace distsim {

// The queue of one simulator's events (see the top of this file).
class EventQueue {
 public:
  explicit EventQueue(std::shared_ptr<const NameTable> names) : names_(std::move(names)) {}

  int Len() const { return static_cast<int>(heap_.size() + front_.size()); }
  // Inserts e; false, inserting nothing, when e.ID >= 2^40 or 2^24 events
  // are queued (the limits of a key).
  bool Push(const SimEvent& e);
  // The least event. REQUIRES: Len() > 0.
  const SimEvent& Front() const { return slab_[slotOf(heapFirst() ? heap_.front().idSlot : front_.front())]; }
  // The least event with its names. REQUIRES: Len() > 0.
  Event Top() const { return Materialize(Front(), *names_); }
  // Removes and returns the least event. REQUIRES: Len() > 0.
  Event HeapPop();
  // Removes and returns the event drawn among all events of the earliest
  // Time, exactly as if they had been taken out in ID order, shuffled with
  // rng.Shuffle and the first one kept: the same draws, the same winner.
  // The others stay queued. REQUIRES: Len() > 0.
  SimEvent PopDrawnAmongEarliest(base::Rand& rng);
  // Which of k events the draw of PopDrawnAmongEarliest picks, by ID order,
  // with the same draws. scratch is reused between calls.
  static std::size_t DrawAmong(std::size_t k, base::Rand& rng, std::vector<std::uint32_t>& scratch);
  // The number of events of the earliest Time, which then stand, in ID
  // order, at EarliestAt(0..k-1). REQUIRES: Len() > 0.
  std::size_t CountEarliest();
  // The i-th event of the earliest Time in ID order; valid until the queue
  // changes. REQUIRES: i < CountEarliest(), called just before.
  const SimEvent& EarliestAt(std::size_t i) const { return slab_[slotOf(front_[i])]; }
  // Removes and returns EarliestAt(i). REQUIRES: as EarliestAt.
  SimEvent PopEarliestAt(std::size_t i);
  // Removes every event for which drop(e) is true; the others keep their IDs.
  template <typename Pred>
  void RemoveIf(Pred drop);
  // The queued events with their names, in storage order.
  std::vector<Event> Events() const;
  // Calls f(const SimEvent&) for every queued event, in storage order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Key& k : heap_) f(slab_[slotOf(k.idSlot)]);
    for (const std::uint64_t idSlot : front_) f(slab_[slotOf(idSlot)]);
  }

 private:
  struct Key {
    std::uint64_t time;
    std::uint64_t idSlot;  // ID << 24 | slot: orders as the ID, names the slot
    bool operator<(const Key& o) const { return time != o.time ? time < o.time : idSlot < o.idSlot; }
  };
  static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << 24) - 1;
  static std::uint32_t slotOf(std::uint64_t idSlot) { return static_cast<std::uint32_t>(idSlot & kSlotMask); }

  // Whether the least event is the heap's top rather than the run's first.
  bool heapFirst() const { return front_.empty() || (!heap_.empty() && heap_.front().time < frontTime_); }
  void heapPush(const Key& k);
  void siftUp(std::size_t i);
  void siftDown(std::size_t i);
  Key heapRemoveTop();
  // Makes the run hold the earliest time's events (invariant 3 and more: no
  // heap key is earlier). REQUIRES: Len() > 0.
  void formFront();
  SimEvent take(std::uint64_t idSlot);
  void rebuild();

  std::shared_ptr<const NameTable> names_;
  std::vector<Key> heap_;
  std::vector<std::uint64_t> front_;  // the run: idSlot of every event of frontTime_, ascending
  std::uint64_t frontTime_ = 0;
  std::vector<SimEvent> slab_;
  std::vector<std::uint32_t> freeSlots_;
  std::vector<std::uint32_t> draws_;  // scratch of PopDrawnAmongEarliest: the shuffle's draws by step
};

template <typename Pred>
void EventQueue::RemoveIf(Pred drop) {
  std::size_t kept = 0;
  for (const Key& k : heap_) {
    if (drop(slab_[slotOf(k.idSlot)])) {
      freeSlots_.push_back(slotOf(k.idSlot));
    } else {
      heap_[kept++] = k;
    }
  }
  heap_.resize(kept);
  rebuild();
  // The run keeps its order: only some of its keys go.
  kept = 0;
  for (const std::uint64_t idSlot : front_) {
    if (drop(slab_[slotOf(idSlot)])) {
      freeSlots_.push_back(slotOf(idSlot));
    } else {
      front_[kept++] = idSlot;
    }
  }
  front_.resize(kept);
}

}  // namespace distsim

#endif  // DISTSIM_EVENT_QUEUE_H_
