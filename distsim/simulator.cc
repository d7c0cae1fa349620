// The simulator loop: event kinds, the (Time, ID) queue, Step and Run, and
// the trace and error logs. What each event does is in sim_events.cc, the
// locks in sim_locks.cc, the checks and scheduling in sim_invariants.cc.
#include "distsim/simulator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace distsim {

namespace {

// The text of each kind, indexed by its value.
constexpr std::array<std::string_view, 15> kEventKindNames = {
    "WriteStart",   "ShipEntry", "ShipDeliver", "BarrierSend", "BarrierDeliver",
    "BarrierFsync", "BarrierAck", "NodeCrash",  "NodeRestart", "LinkDown",
    "LinkUp",       "FlusherTick", "Promote",   "LockAcquire", "LockRelease",
};

}  // namespace

std::string String(EventKind kind) {
  const int value = static_cast<int>(kind);
  if (value >= 0 && value < static_cast<int>(kEventKindNames.size())) {
    return std::string(kEventKindNames[static_cast<std::size_t>(value)]);
  }
  return base::Sprintf("Event(%d)", value);
}

// ---------------------------------------------------------------------------
// eventHeap

bool eventHeap::Less(const Event& a, const Event& b) {
  if (a.Time != b.Time) return a.Time < b.Time;
  return a.ID < b.ID;
}

namespace {

// The standard heap algorithms keep a max-heap; inverting the order makes the
// front the least event. They move each event once per level instead of
// swapping it, which matters with events this large.
bool after(const Event& a, const Event& b) { return eventHeap::Less(b, a); }

}  // namespace

void eventHeap::HeapPush(Event e) {
  items.push_back(std::move(e));
  std::push_heap(items.begin(), items.end(), after);
}

Event eventHeap::HeapPop() {
  if (items.empty()) {
    std::fprintf(stderr, "distsim: HeapPop on an empty event queue\n");
    std::abort();
  }
  std::pop_heap(items.begin(), items.end(), after);
  Event least = std::move(items.back());
  items.pop_back();
  return least;
}

void eventHeap::HeapInit() { std::make_heap(items.begin(), items.end(), after); }

// ---------------------------------------------------------------------------
// Simulator

Simulator::Simulator(distsim::Cluster& cluster, std::int64_t seed) : Cluster(&cluster), rng(seed) {}

Simulator NewSimulator(distsim::Cluster& cluster, std::int64_t seed) { return Simulator(cluster, seed); }

void Simulator::Enqueue(Event e) {
  ++nextID;
  e.ID = nextID;
  queue.HeapPush(std::move(e));
}

void Simulator::EnqueueAt(std::uint64_t time, EventKind kind, std::string nodeID, EventPayload payload) {
  Event e;
  e.Time = time;
  e.Kind = kind;
  e.NodeID = std::move(nodeID);
  e.Payload = std::move(payload);
  Enqueue(std::move(e));
}

std::uint64_t Simulator::jitter() {
  if (jitterMax <= 1) return 1;
  return 1 + static_cast<std::uint64_t>(rng.Int63n(static_cast<std::int64_t>(jitterMax)));
}

bool Simulator::Step() {
  if (queue.Len() == 0) return false;
  if (eventsRun >= MaxEvents) return false;
  const std::uint64_t earliest = queue.Top().Time;
  if (earliest > maxTime) return false;

  // Every event of the earliest time is a candidate; which one runs is drawn
  // afresh now, so simultaneous messages and lock requests interleave
  // differently from seed to seed. The others go back under their own IDs.
  std::vector<Event> ready;
  while (queue.Len() > 0 && queue.Top().Time == earliest) ready.push_back(queue.HeapPop());
  rng.Shuffle(static_cast<int>(ready.size()), [&ready](int i, int j) {
    std::swap(ready[static_cast<std::size_t>(i)], ready[static_cast<std::size_t>(j)]);
  });
  for (std::size_t i = 1; i < ready.size(); ++i) queue.HeapPush(std::move(ready[i]));
  const Event chosen = std::move(ready.front());

  Cluster->Now = chosen.Time;
  ++eventsRun;
  execute(chosen);
  checkInvariants(chosen);
  return Errors.empty();
}

void Simulator::Run() {
  while (Step()) {
  }
}

void Simulator::record(const Event& e, std::string note) {
  trace.push_back(TraceEntry{e.Time, e, std::move(note)});
}

void Simulator::addError(const Event& after, std::string_view msg) {
  Errors.push_back(base::Sprintf("t=%d after %s on %s: %s", after.Time, after.Kind, after.NodeID, msg));
}

std::string Simulator::ErrorString() const {
  std::string out;
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += '\n';
    out += Errors[i];
  }
  return out;
}

std::string FormatTraceEntries(std::span<const TraceEntry> entries) {
  std::string out;
  for (const TraceEntry& entry : entries) {
    out += base::Sprintf("[t=%d] %s on %s: %s\n", entry.Time, entry.Event.Kind, entry.Event.NodeID, entry.Note);
  }
  return out;
}

std::string Simulator::TraceString() const { return FormatTraceEntries(trace); }

}  // namespace distsim
