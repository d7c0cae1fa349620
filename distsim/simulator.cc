// The simulator loop: event kinds, the (Time, ID) queue, Step and Run, and
// the trace and error logs. What each event does is in sim_events.cc, the
// locks in sim_locks.cc, the checks and scheduling in sim_invariants.cc.
#include "distsim/simulator.h"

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

bool eventHeap::Less(int i, int j) const {
  const Event& a = items[static_cast<std::size_t>(i)];
  const Event& b = items[static_cast<std::size_t>(j)];
  if (a.Time != b.Time) return a.Time < b.Time;
  return a.ID < b.ID;
}

void eventHeap::Swap(int i, int j) { std::swap(items[static_cast<std::size_t>(i)], items[static_cast<std::size_t>(j)]); }

Event eventHeap::Pop() {
  Event last = std::move(items.back());
  items.pop_back();
  return last;
}

namespace {

// Sifts position j up towards the root while it is less than its parent.
void up(eventHeap& h, int j) {
  while (j > 0) {
    const int parent = (j - 1) / 2;
    if (!h.Less(j, parent)) break;
    h.Swap(parent, j);
    j = parent;
  }
}

// Sifts position i0 down within the first n positions; true when it moved.
bool down(eventHeap& h, int i0, int n) {
  int i = i0;
  for (;;) {
    const int left = 2 * i + 1;
    if (left >= n || left < 0) break;
    int child = left;
    if (const int right = left + 1; right < n && h.Less(right, left)) child = right;
    if (!h.Less(child, i)) break;
    h.Swap(i, child);
    i = child;
  }
  return i > i0;
}

}  // namespace

void eventHeap::HeapPush(Event e) {
  Push(std::move(e));
  up(*this, Len() - 1);
}

Event eventHeap::HeapPop() {
  if (items.empty()) {
    std::fprintf(stderr, "distsim: HeapPop on an empty event queue\n");
    std::abort();
  }
  const int n = Len() - 1;
  Swap(0, n);
  down(*this, 0, n);
  return Pop();
}

void eventHeap::HeapInit() {
  const int n = Len();
  for (int i = n / 2 - 1; i >= 0; --i) down(*this, i, n);
}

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
