// The simulator loop: event kinds, names, the (Time, ID) queue, Step and Run,
// and the trace and error logs. What each event does is in sim_events.cc, the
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

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "distsim: %s\n", what);
  std::abort();
}

}  // namespace

std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::None:
      return "";
    case Outcome::Delivered:
      return "delivered";
    case Outcome::Dropped:
      return "dropped";
    case Outcome::Fenced:
      return "fenced";
    case Outcome::Rejected:
      return "rejected";
    case Outcome::Waiting:
      return "waiting";
    case Outcome::Blocked:
      return "blocked";
    case Outcome::Ignored:
      return "ignored";
  }
  return "";
}

std::string_view FenceText(Fence f) {
  switch (f) {
    case Fence::None:
      return "";
    case Fence::NodeDown:
      return "node_down";
    case Fence::EpochMismatch:
      return "epoch_mismatch";
    case Fence::LinkDown:
      return "link_down";
  }
  return "";
}

std::string String(EventKind kind) {
  const int value = static_cast<int>(kind);
  if (value >= 0 && value < static_cast<int>(kEventKindNames.size())) {
    return std::string(kEventKindNames[static_cast<std::size_t>(value)]);
  }
  return base::Sprintf("Event(%d)", value);
}

// ---------------------------------------------------------------------------
// Names and the two forms of an event

NameID NameTable::Intern(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<NameID>(i);
  }
  if (names_.size() > 0xffff) fail("more than 65535 names in one simulator");
  names_.emplace_back(name);
  return static_cast<NameID>(names_.size() - 1);
}

SimEvent Intern(const Event& e, NameTable& names) {
  SimEvent s;
  s.Time = e.Time;
  s.ID = e.ID;
  s.LSN = e.Payload.Write.LSN;
  s.Block = e.Payload.Write.Block;
  s.Value = e.Payload.Write.Value;
  s.TargetLSN = e.Payload.TargetLSN;
  s.Kind = e.Kind;
  s.Node = names.Intern(e.NodeID);
  s.From = names.Intern(e.Payload.FromNode);
  s.To = names.Intern(e.Payload.ToNode);
  s.Lock = names.Intern(e.Payload.LockName);
  s.Thread = names.Intern(e.Payload.ThreadID);
  s.Promote = names.Intern(e.Payload.PromoteID);
  return s;
}

Event Materialize(const SimEvent& s, const NameTable& names) {
  Event e;
  e.Time = s.Time;
  e.ID = s.ID;
  e.Kind = s.Kind;
  e.NodeID = names.Name(s.Node);
  e.Payload.Write = s.Write();
  e.Payload.TargetLSN = s.TargetLSN;
  e.Payload.FromNode = names.Name(s.From);
  e.Payload.ToNode = names.Name(s.To);
  e.Payload.LockName = names.Name(s.Lock);
  e.Payload.ThreadID = names.Name(s.Thread);
  e.Payload.PromoteID = names.Name(s.Promote);
  return e;
}

// ---------------------------------------------------------------------------
// EventQueue

void EventQueue::Push(const SimEvent& e) {
  if (e.ID >> 40 != 0) fail("event ID beyond 2^40");
  std::uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    slab_[slot] = e;
  } else {
    if (slab_.size() > kSlotMask) fail("more than 2^24 queued events");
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

// ---------------------------------------------------------------------------
// Trace

std::uint64_t Trace::View::WriteLSN() const {
  switch (rec_->Event.Kind) {
    case EvWriteStart:
      return rec_->Note == NoteKind::Write ? rec_->Aux : 0;
    case EvShipEntry:
    case EvShipDeliver:
      return rec_->Event.LSN;
    default:
      return rec_->Event.TargetLSN;
  }
}

void Trace::Append(const TraceRecord& rec) {
  if (rec.Silent) {
    silent_.push_back(SilentRecord{size_, rec});
    return;
  }
  if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<TraceRecord[]>(kChunk));
  chunks_[size_ / kChunk][size_ % kChunk] = rec;
  ++size_;
}

std::uint64_t Trace::KeepText(std::string text) {
  texts_.push_back(std::move(text));
  return texts_.size() - 1;
}

std::string Trace::NoteText(const TraceRecord& rec) const {
  const SimEvent& e = rec.Event;
  const std::string& node = Name(e.Node);
  const std::string& from = Name(e.From);
  const std::string& to = Name(e.To);
  switch (rec.Note) {
    case NoteKind::Text:
      return texts_[rec.Aux];
    case NoteKind::WriteRejected:
      return "write rejected: no valid primary";
    case NoteKind::Write:
      return base::Sprintf("write block=%d LSN=%d", e.Block, rec.Aux);
    case NoteKind::Ship:
      return base::Sprintf("ship LSN=%d to %s, deliver@%d", e.LSN, to, rec.Aux);
    case NoteKind::Deliver:
      return base::Sprintf("deliver LSN=%d on %s, receivedLSN=%d", e.LSN, node, rec.Aux);
    case NoteKind::Drop:
      return base::Sprintf("drop LSN=%d to %s (link down)", e.LSN, node);
    case NoteKind::BarrierSend:
      return base::Sprintf("barrier LSN=%d to %s", e.TargetLSN, to);
    case NoteKind::BarrierWaiting:
      return base::Sprintf("barrier LSN=%d waiting (received=%d)", e.TargetLSN, rec.Aux);
    case NoteKind::BarrierDeliver:
      return base::Sprintf("barrier deliver LSN=%d, fsync scheduled", e.TargetLSN);
    case NoteKind::Fsync:
      return base::Sprintf("fsync LSN=%d on %s, flushedLSN=%d", e.TargetLSN, node, rec.Aux);
    case NoteKind::AckDropped:
      return base::Sprintf("ack LSN=%d from %s DROPPED (node down or stale epoch)", e.TargetLSN, from);
    case NoteKind::Ack:
      return base::Sprintf("ack LSN=%d from %s, durable=%d", e.TargetLSN, from, rec.Aux);
    case NoteKind::Crash:
      return base::Sprintf("CRASH %s", node);
    case NoteKind::Restart:
      return base::Sprintf("RESTART %s epoch=%d", node, rec.Aux);
    case NoteKind::LinkDown:
      return base::Sprintf("LINK DOWN %s <-> %s", from, to);
    case NoteKind::LinkUp:
      return base::Sprintf("LINK UP %s <-> %s", from, to);
    case NoteKind::FlusherTick:
      return base::Sprintf("flusher tick %s checkpoint=%d", node, rec.Aux);
    case NoteKind::PromoteFailed:
      return base::Sprintf("promote %s FAILED: %v", Name(e.Promote), texts_[rec.Aux]);
    case NoteKind::Promote:
      return base::Sprintf("PROMOTE %s epoch=%d", Name(e.Promote), rec.Aux);
    case NoteKind::LockBlocked:
      return base::Sprintf("lock %s BLOCKED %s (held by %s)", Name(e.Lock), Name(e.Thread), Name(rec.Holder));
    case NoteKind::LockAcquired:
      return base::Sprintf("lock %s acquired by %s", Name(e.Lock), Name(e.Thread));
    case NoteKind::LockRejected:
      return base::Sprintf("lock %s release REJECTED: %s is not holder (held by %s)", Name(e.Lock), Name(e.Thread),
                           Name(rec.Holder));
    case NoteKind::LockReleased:
      return base::Sprintf("lock %s released by %s", Name(e.Lock), Name(rec.Holder));
    case NoteKind::LockGranted:
      return base::Sprintf("lock %s granted to %s (was waiting)", Name(e.Lock), Name(e.Thread));
    case NoteKind::Silent:
      return "";
  }
  fail("trace record with an unknown note kind");
}

TraceEntry Trace::operator[](std::size_t i) const {
  const TraceRecord& rec = Record(i);
  return TraceEntry{rec.Event.Time, Materialize(rec.Event, *names_), NoteText(rec)};
}

std::string Trace::Lines(std::size_t first, std::size_t last) const {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    const TraceRecord& rec = Record(i);
    out += base::Sprintf("[t=%d] %s on %s: %s\n", rec.Event.Time, rec.Event.Kind, Name(rec.Event.Node),
                         NoteText(rec));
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

// ---------------------------------------------------------------------------
// Simulator

Simulator::Simulator(distsim::Cluster& cluster, std::int64_t seed)
    : Cluster(&cluster),
      rng(seed),
      names(std::make_shared<NameTable>()),
      queue(names),
      trace(names),
      checker_(SimulatorChecks()) {}

Simulator NewSimulator(distsim::Cluster& cluster, std::int64_t seed) { return Simulator(cluster, seed); }

void Simulator::enqueue(SimEvent e) {
  ++nextID;
  e.ID = nextID;
  queue.Push(e);
}

void Simulator::Enqueue(const Event& e) { enqueue(Intern(e, *names)); }

void Simulator::EnqueueAt(std::uint64_t time, EventKind kind, const std::string& nodeID,
                          const EventPayload& payload) {
  Event e;
  e.Time = time;
  e.Kind = kind;
  e.NodeID = nodeID;
  e.Payload = payload;
  Enqueue(e);
}

std::uint64_t Simulator::jitter() {
  if (jitterMax <= 1) return 1;
  return 1 + static_cast<std::uint64_t>(rng.Int63n(static_cast<std::int64_t>(jitterMax)));
}

bool Simulator::Step() {
  if (queue.Len() == 0) return false;
  if (eventsRun >= MaxEvents) return false;
  if (queue.Front().Time > maxTime) return false;

  // Every event of the earliest time is a candidate; which one runs is drawn
  // afresh now, so simultaneous messages and lock requests interleave
  // differently from seed to seed. The others stay queued under their IDs.
  const SimEvent chosen = choices_ == nullptr ? queue.PopDrawnAmongEarliest(rng)
                                              : queue.PopEarliestAt(choices_->First(*this, queue.CountEarliest()));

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

void Simulator::note(const SimEvent& e, NoteKind kind, std::uint64_t aux, NameID holder, Outcome outcome,
                     Fence fence) {
  TraceRecord rec;
  rec.Event = e;
  rec.Aux = aux;
  rec.Committed = Cluster->Coordinator.CommittedLSN;
  rec.Note = kind;
  rec.Outcome = outcome;
  rec.Fence = fence;
  rec.Holder = holder;
  trace.Append(rec);
}

void Simulator::silent(const SimEvent& e, Outcome outcome, Fence fence) {
  TraceRecord rec;
  rec.Event = e;
  rec.Committed = Cluster->Coordinator.CommittedLSN;
  rec.Note = NoteKind::Silent;
  rec.Outcome = outcome;
  rec.Fence = fence;
  rec.Silent = true;
  trace.Append(rec);
}

void Simulator::record(const Event& e, std::string note) {
  SimEvent s = Intern(e, *names);
  TraceRecord rec;
  rec.Event = s;
  rec.Aux = trace.KeepText(std::move(note));
  rec.Committed = Cluster->Coordinator.CommittedLSN;
  rec.Note = NoteKind::Text;
  trace.Append(rec);
}

void Simulator::addError(const Event& after, std::string_view msg) {
  Errors.push_back(base::Sprintf("t=%d after %s on %s: %s", after.Time, after.Kind, after.NodeID, msg));
}

void Simulator::addError(const SimEvent& after, std::string_view msg) {
  Errors.push_back(base::Sprintf("t=%d after %s on %s: %s", after.Time, after.Kind, names->Name(after.Node), msg));
}

std::string Simulator::ErrorString() const {
  std::string out;
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += '\n';
    out += Errors[i];
  }
  return out;
}

std::string Simulator::TraceString() const { return trace.Lines(0, trace.size()); }

std::vector<SimEvent> Simulator::Queued() const {
  std::vector<SimEvent> out;
  out.reserve(static_cast<std::size_t>(queue.Len()));
  queue.ForEach([&out](const SimEvent& e) { out.push_back(e); });
  std::sort(out.begin(), out.end(),
            [](const SimEvent& a, const SimEvent& b) { return a.Time != b.Time ? a.Time < b.Time : a.ID < b.ID; });
  return out;
}

}  // namespace distsim
