// The simulator's event queue: a heap of (Time, ID|slot) keys beside the run
// of the earliest time's events, over a slab of event bodies.
#include "distsim/event_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace distsim {
namespace {

// A broken queue is a bug of ours, never of a scenario: it stops the program
// in every build rather than run on with a wrong order.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "distsim: %s\n", what);
  std::abort();
}

}  // namespace

bool EventQueue::Push(const SimEvent& e) {
  if (e.ID >> 40 != 0) return false;
  std::uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    slab_[slot] = e;
  } else {
    if (slab_.size() > kSlotMask) return false;
    slot = static_cast<std::uint32_t>(slab_.size());
    slab_.push_back(e);
  }
  const std::uint64_t idSlot = e.ID << 24 | slot;
  if (front_.empty() || e.Time != frontTime_) {
    heapPush(Key{e.Time, idSlot});
  } else if (idSlot > front_.back()) {
    front_.push_back(idSlot);  // a new event: IDs only grow
  } else {
    // An event that kept an older ID: into its place in the run.
    front_.insert(std::upper_bound(front_.begin(), front_.end(), idSlot), idSlot);
  }
  return true;
}

void EventQueue::heapPush(const Key& k) {
  heap_.push_back(k);
  siftUp(heap_.size() - 1);
}

void EventQueue::siftUp(std::size_t i) {
  const Key k = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(k < heap_[parent])) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = k;
}

void EventQueue::siftDown(std::size_t i) {
  const std::size_t n = heap_.size();
  const Key k = heap_[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1] < heap_[child]) ++child;
    if (!(heap_[child] < k)) break;
    heap_[i] = heap_[child];
    i = child;
  }
  heap_[i] = k;
}

EventQueue::Key EventQueue::heapRemoveTop() {
  const Key top = heap_.front();
  heap_.front() = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) siftDown(0);
  return top;
}

void EventQueue::rebuild() {
  for (std::size_t i = heap_.size() / 2; i-- > 0;) siftDown(i);
}

SimEvent EventQueue::take(std::uint64_t idSlot) {
  const std::uint32_t slot = slotOf(idSlot);
  freeSlots_.push_back(slot);
  return slab_[slot];
}

void EventQueue::formFront() {
  if (!front_.empty()) {
    if (!heapFirst()) return;
    // Something earlier was queued after the run was formed (scenario code
    // may queue into the past): the run goes back to the heap. Rare, and it
    // costs what forming it cost.
    for (const std::uint64_t idSlot : front_) heapPush(Key{frontTime_, idSlot});
    front_.clear();
  }
  // The heap gives the earliest time's keys in ID order.
  frontTime_ = heap_.front().time;
  do {
    front_.push_back(heapRemoveTop().idSlot);
  } while (!heap_.empty() && heap_.front().time == frontTime_);
}

Event EventQueue::HeapPop() {
  if (Len() == 0) fail("HeapPop on an empty event queue");
  formFront();
  const std::uint64_t idSlot = front_.front();
  front_.erase(front_.begin());
  return Materialize(take(idSlot), *names_);
}

std::size_t EventQueue::DrawAmong(std::size_t k, base::Rand& rng, std::vector<std::uint32_t>& scratch) {
  std::size_t winner = 0;  // a lone event draws nothing
  if (k > 1) {
    // The shuffle's steps swap positions i and scratch[i], for i from k-1
    // down to 1. Which run position ends first follows from undoing them
    // from the last step back, tracking the one position that matters; no
    // other element needs to move.
    scratch.resize(k);
    rng.Shuffle(static_cast<int>(k), [&scratch](int i, int j) {
      scratch[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(j);
    });
    for (std::size_t i = 1; i < k; ++i) {
      if (winner == i) {
        winner = scratch[i];
      } else if (winner == scratch[i]) {
        winner = i;
      }
    }
  }
  return winner;
}

SimEvent EventQueue::PopDrawnAmongEarliest(base::Rand& rng) {
  if (Len() == 0) fail("pop on an empty event queue");
  formFront();
  const std::size_t winner = DrawAmong(front_.size(), rng, draws_);
  const std::uint64_t idSlot = front_[winner];
  front_.erase(front_.begin() + static_cast<std::ptrdiff_t>(winner));
  return take(idSlot);
}

std::size_t EventQueue::CountEarliest() {
  if (Len() == 0) fail("count on an empty event queue");
  formFront();
  return front_.size();
}

SimEvent EventQueue::PopEarliestAt(std::size_t i) {
  if (i >= front_.size()) fail("pop past the earliest events");
  const std::uint64_t idSlot = front_[i];
  front_.erase(front_.begin() + static_cast<std::ptrdiff_t>(i));
  return take(idSlot);
}

std::vector<Event> EventQueue::Events() const {
  std::vector<Event> out;
  out.reserve(heap_.size() + front_.size());
  for (const Key& k : heap_) out.push_back(Materialize(slab_[slotOf(k.idSlot)], *names_));
  for (const std::uint64_t idSlot : front_) out.push_back(Materialize(slab_[slotOf(idSlot)], *names_));
  return out;
}

}  // namespace distsim
