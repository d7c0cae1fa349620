// The event simulator: a seeded discrete-event simulator that drives one
// Cluster through timed events (writes, replication messages, barriers,
// acknowledgements, crashes, restarts, link changes, promotions and named-lock
// operations), checks the cluster's safety invariants after every event and
// stops at the first step that finds a violation.
//
// Invariants:
//   (1) Events run in (Time, ID) order, except that among the events of the
//       earliest time the one to run is drawn afresh at every step: each is
//       equally likely, whatever order they were queued in.
//   (2) IDs are handed out once, 1, 2, 3, ... in queueing order; an event put
//       back into the queue keeps its ID, a re-sent one gets a new ID.
//   (3) At most MaxEvents events run, none later than maxTime, and no event
//       runs after the step whose check recorded a violation.
//   (4) Every random choice is drawn from `rng`: a simulator built with the
//       same seed over an equal cluster and given the same calls makes the
//       same choices and leaves the same trace, byte for byte.
//   (5) A lock has at most one holder; waiters are served in random order.
//
//   (6) Queued events and trace records are plain values (SimEvent): names
//       are NameIDs of the simulator's NameTable, and a note is formatted
//       only when the trace is read.
//
// Single-threaded: a simulator and the cluster it drives belong to one thread.
// The simulator does not own the cluster; the cluster must outlive it.
#ifndef DISTSIM_SIMULATOR_H_
#define DISTSIM_SIMULATOR_H_

#include <cstddef>
#include <iterator>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/rand.h"
#include "distsim/cluster.h"
#include "distsim/invariants.h"
#include "distsim/storage.h"

namespace distsim {

// What an event does. A plain integer so that traces of unknown kinds still
// print ("Event(15)"); String gives the text every trace and error shows.
enum EventKind : int {
  EvWriteStart = 0,       // the primary accepts a write
  EvShipEntry = 1,        // the primary sends a log entry to a replica
  EvShipDeliver = 2,      // the entry arrives at the replica
  EvBarrierSend = 3,      // the primary sends a barrier to a replica
  EvBarrierDeliver = 4,   // the barrier arrives (and polls until its entry has)
  EvBarrierFsync = 5,     // the replica makes the barrier's LSN durable
  EvBarrierAck = 6,       // the acknowledgement arrives at the primary
  EvNodeCrash = 7,        // a node stops; its queued events vanish
  EvNodeRestart = 8,      // a node comes back at the coordinator's epoch
  EvLinkDown = 9,         // both directions of a link go down
  EvLinkUp = 10,          // both directions of a link come up
  EvFlusherTick = 11,     // a node's checkpoint catches up with its flush
  EvPromote = 12,         // a node becomes primary under a new epoch
  EvLockAcquire = 13,     // a thread asks for a named lock
  EvLockRelease = 14,     // a thread gives a named lock back
};

// "WriteStart", ..., "LockRelease"; "Event(%d)" for values past the last kind.
std::string String(EventKind kind);

// What an event carries; every field a kind does not use stays empty.
struct EventPayload {
  distsim::Write Write;       // the write of a write start, ship or delivery
  std::uint64_t TargetLSN = 0;  // the LSN of a barrier, fsync or acknowledgement
  std::string FromNode;       // sender of a message; first end of a link
  std::string ToNode;         // receiver of a message; second end of a link
  std::string LockName;       // the lock of a lock event
  std::string ThreadID;       // the acting thread of a lock event
  std::string PromoteID;      // the node to promote
};

// The payload of a link event (EvLinkDown, EvLinkUp) between from and to.
inline EventPayload LinkPayload(const std::string& from, const std::string& to) {
  EventPayload p;
  p.FromNode = from;
  p.ToNode = to;
  return p;
}

// The payload of a lock event (EvLockAcquire, EvLockRelease).
inline EventPayload LockPayload(const std::string& lock, const std::string& thread) {
  EventPayload p;
  p.LockName = lock;
  p.ThreadID = thread;
  return p;
}

// One thing that happens at one point of simulated time, in the form scenario
// code writes and reads. The queue and the trace keep SimEvent instead.
struct Event {
  std::uint64_t Time = 0;    // simulated time at which it happens
  std::uint64_t ID = 0;      // assigned by Enqueue; breaks ties of Time
  EventKind Kind = EvWriteStart;
  std::string NodeID;        // where it happens; a crash of that node removes it
  EventPayload Payload;
};

// A name's small integer within one simulator: node ids, lock names and
// thread ids alike. 0 is the empty name.
using NameID = std::uint16_t;

// The names of one simulator, each stored once. Names are only ever added,
// so a NameID stays valid, and means the same name, for the table's life.
class NameTable {
 public:
  NameTable() : names_{std::string()} {}
  // The id of name, adding it when it is new. A linear search: names are
  // interned when scenario code queues an event, never on the hot path.
  // Aborts past 65,535 distinct names (a runaway scenario, not a run).
  NameID Intern(std::string_view name);
  // REQUIRES: id was returned by Intern of this table.
  const std::string& Name(NameID id) const { return names_[id]; }
  std::size_t Size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
};

// The queued and traced form of an event: a plain 64-byte value whose names
// are NameIDs of the simulator's NameTable, so that queueing, tie draws and
// tracing move no strings.
struct SimEvent {
  std::uint64_t Time = 0;       // as Event::Time
  std::uint64_t ID = 0;         // as Event::ID
  std::uint64_t LSN = 0;        // Payload.Write.LSN
  std::uint64_t Block = 0;      // Payload.Write.Block
  std::uint64_t Value = 0;      // Payload.Write.Value
  std::uint64_t TargetLSN = 0;  // Payload.TargetLSN
  EventKind Kind = EvWriteStart;
  NameID Node = 0;              // NodeID
  NameID From = 0;              // Payload.FromNode
  NameID To = 0;                // Payload.ToNode
  NameID Lock = 0;              // Payload.LockName
  NameID Thread = 0;            // Payload.ThreadID
  NameID Promote = 0;           // Payload.PromoteID

  distsim::Write Write() const { return distsim::Write{LSN, Block, Value}; }
};
static_assert(sizeof(SimEvent) == 64, "a queued event stays one cache line");

// e with its names interned in names, and back.
SimEvent Intern(const Event& e, NameTable& names);
Event Materialize(const SimEvent& e, const NameTable& names);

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
class EventQueue {
 public:
  explicit EventQueue(std::shared_ptr<const NameTable> names) : names_(std::move(names)) {}

  int Len() const { return static_cast<int>(heap_.size() + front_.size()); }
  // Inserts e. REQUIRES: e.ID < 2^40.
  void Push(const SimEvent& e);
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

// What a trace record's note says; each value names one fixed text, and the
// record's fields fill its placeholders (NoteText in simulator.cc).
enum class NoteKind : std::uint8_t {
  Text,            // free text recorded by scenario code: texts[Aux]
  WriteRejected,   // "write rejected: no valid primary"
  Write,           // "write block=%d LSN=%d": Block, Aux = the new LSN
  Ship,            // "ship LSN=%d to %s, deliver@%d": LSN, To, Aux = delivery time
  Deliver,         // "deliver LSN=%d on %s, receivedLSN=%d": LSN, Node, Aux
  Drop,            // "drop LSN=%d to %s (link down)": LSN, Node
  BarrierSend,     // "barrier LSN=%d to %s": TargetLSN, To
  BarrierWaiting,  // "barrier LSN=%d waiting (received=%d)": TargetLSN, Aux
  BarrierDeliver,  // "barrier deliver LSN=%d, fsync scheduled": TargetLSN
  Fsync,           // "fsync LSN=%d on %s, flushedLSN=%d": TargetLSN, Node, Aux
  AckDropped,      // "ack LSN=%d from %s DROPPED (node down or stale epoch)": TargetLSN, From
  Ack,             // "ack LSN=%d from %s, durable=%d": TargetLSN, From, Aux
  Crash,           // "CRASH %s": Node
  Restart,         // "RESTART %s epoch=%d": Node, Aux
  LinkDown,        // "LINK DOWN %s <-> %s": From, To
  LinkUp,          // "LINK UP %s <-> %s": From, To
  FlusherTick,     // "flusher tick %s checkpoint=%d": Node, Aux
  PromoteFailed,   // "promote %s FAILED: %v": Promote, texts[Aux]
  Promote,         // "PROMOTE %s epoch=%d": Promote, Aux
  LockBlocked,     // "lock %s BLOCKED %s (held by %s)": Lock, Thread, Holder
  LockAcquired,    // "lock %s acquired by %s": Lock, Thread
  LockRejected,    // "lock %s release REJECTED: %s is not holder (held by %s)": Lock, Thread, Holder
  LockReleased,    // "lock %s released by %s": Lock, Holder
  LockGranted,     // "lock %s granted to %s (was waiting)": Lock, Thread
  Silent,          // no note: a silent record (TraceRecord::Silent)
};

// What an executed event achieved; for a message, what became of it.
enum class Outcome : std::uint8_t {
  None,       // a local step, or a send that went out
  Delivered,  // a message arrived and was taken (an entry appended, a barrier
              // answered, an acknowledgement counted)
  Dropped,    // an entry arrived over a cut link and was lost ("drop ... (link down)")
  Fenced,     // a message was refused for the reason in Fence: at the receiver
              // (node down, epoch mismatch, link down) or a sender that is down
  Rejected,   // the event was refused: no valid primary, a failed promotion,
              // a release by a thread that does not hold the lock
  Waiting,    // a barrier arrived before its entry and polls again
  Blocked,    // a lock request found the lock held and waits
  Ignored,    // nothing to act on: an unknown node, an acknowledgement of an
              // LSN with no pending write
};
// "", "delivered", "dropped", "fenced", "rejected", "waiting", "blocked", "ignored".
std::string_view OutcomeText(Outcome o);

// Why a message was fenced.
enum class Fence : std::uint8_t {
  None,
  NodeDown,       // "node_down": an end is missing or stopped
  EpochMismatch,  // "epoch_mismatch": the receiver is not at the coordinator's epoch
  LinkDown,       // "link_down": the link from sender to receiver is cut
};
// "", "node_down", "epoch_mismatch", "link_down": the cluster's reject reasons.
std::string_view FenceText(Fence f);

// One trace record: the event as it ran, the numbers its note needs and what
// it achieved. The note text is formatted only when someone reads it.
struct TraceRecord {
  SimEvent Event;         // the event; its Time is the record's time
  std::uint64_t Aux = 0;  // the note's own number, or an index into the texts
  std::uint64_t Committed = 0;  // the coordinator's committed LSN once the event ran
  NoteKind Note = NoteKind::Text;
  distsim::Outcome Outcome = distsim::Outcome::None;
  distsim::Fence Fence = distsim::Fence::None;
  // A record of an event the printed trace passes over in silence (a message
  // fenced without a note, an event with nothing to act on). It is data for
  // the tools; the trace's lines, entries and size never include it.
  bool Silent = false;
  NameID Holder = 0;      // a lock's holder, for the notes that name it
};

// One executed event and what it did, with names and the note formatted.
struct TraceEntry {
  std::uint64_t Time = 0;  // the event's Time (a hand-over note keeps the waiter's)
  distsim::Event Event;    // the event
  std::string Note;        // one human-readable line
};

// The trace of one simulator: compact records in the order recorded, and
// ways to read them.
//
// Invariants:
//   (1) Records are only appended; record i never changes or moves once
//       written.
//   (2) Every NameID in a record is valid in the shared NameTable.
//   (3) Silent records are kept apart, each with the number of printed
//       records before it, so that indices, size(), Lines() and iteration
//       see exactly the printed trace; ForEachRecord sees both, in the order
//       they were recorded.
//
// Reading: `trace[i]` (and iteration) gives the full TraceEntry; View(i) gives
// the record's fields by name, formatting the note only when Note() is called.
class Trace {
 public:
  // A read-only look at one record.
  class View {
   public:
    View(const Trace& trace, const TraceRecord& rec) : trace_(&trace), rec_(&rec) {}
    std::uint64_t Time() const { return rec_->Event.Time; }
    std::uint64_t ID() const { return rec_->Event.ID; }
    EventKind Kind() const { return rec_->Event.Kind; }
    const std::string& Node() const { return trace_->Name(rec_->Event.Node); }
    const std::string& From() const { return trace_->Name(rec_->Event.From); }
    const std::string& To() const { return trace_->Name(rec_->Event.To); }
    std::uint64_t LSN() const { return rec_->Event.LSN; }  // of a write; see WriteLSN
    // The LSN a record is about: the new write's for a write start, the
    // carried write's for ship and delivery, else the barrier's target.
    std::uint64_t WriteLSN() const;
    std::uint64_t Block() const { return rec_->Event.Block; }
    // When the entry a ship sends is due; 0 for every other record.
    std::uint64_t DueTime() const { return rec_->Note == NoteKind::Ship ? rec_->Aux : 0; }
    std::uint64_t TargetLSN() const { return rec_->Event.TargetLSN; }
    const std::string& Lock() const { return trace_->Name(rec_->Event.Lock); }
    const std::string& Thread() const { return trace_->Name(rec_->Event.Thread); }
    const std::string& PromoteID() const { return trace_->Name(rec_->Event.Promote); }
    distsim::Outcome Outcome() const { return rec_->Outcome; }
    distsim::Fence Fence() const { return rec_->Fence; }
    std::uint64_t Committed() const { return rec_->Committed; }
    bool Silent() const { return rec_->Silent; }
    std::string Note() const { return trace_->NoteText(*rec_); }
    const TraceRecord& Record() const { return *rec_; }

   private:
    const Trace* trace_;
    const TraceRecord* rec_;
  };

  // Iterates TraceEntry values, built as they are reached.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TraceEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TraceEntry;
    Iterator(const Trace* t, std::size_t i) : t_(t), i_(i) {}
    TraceEntry operator*() const { return (*t_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Trace* t_;
    std::size_t i_;
  };

  // Iterates the records as Views, in order.
  class ViewRange {
   public:
    class Iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = View;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = View;
      Iterator(const Trace* t, std::size_t i) : t_(t), i_(i) {}
      View operator*() const { return t_->At(i_); }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const Iterator& o) const { return i_ == o.i_; }

     private:
      const Trace* t_;
      std::size_t i_;
    };
    explicit ViewRange(const Trace& t) : t_(&t) {}
    Iterator begin() const { return Iterator(t_, 0); }
    Iterator end() const { return Iterator(t_, t_->size()); }

   private:
    const Trace* t_;
  };

  explicit Trace(std::shared_ptr<const NameTable> names) : names_(std::move(names)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TraceEntry operator[](std::size_t i) const;
  TraceEntry back() const { return (*this)[size_ - 1]; }
  View At(std::size_t i) const { return View(*this, Record(i)); }
  ViewRange Views() const { return ViewRange(*this); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }
  // Record i. REQUIRES: i < size().
  const TraceRecord& Record(std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

  // The trace lines of records [first, last), as TraceString prints them.
  // REQUIRES: first <= last <= size().
  std::string Lines(std::size_t first, std::size_t last) const;
  // The note of rec. REQUIRES: rec belongs to this trace.
  std::string NoteText(const TraceRecord& rec) const;
  const std::string& Name(NameID id) const { return names_->Name(id); }

  // The silent records (invariant 3): how many, the i-th, and how many
  // printed records came before it.
  std::size_t SilentCount() const { return silent_.size(); }
  View SilentAt(std::size_t i) const { return View(*this, silent_[i].rec); }
  std::size_t SilentPosition(std::size_t i) const { return silent_[i].before; }
  // Calls f(View) for every record, printed and silent, in recording order.
  template <typename F>
  void ForEachRecord(F&& f) const;

  // Appends rec; a record marked Silent goes to the silent records.
  void Append(const TraceRecord& rec);
  // Keeps text for a record's Aux and returns its index.
  std::uint64_t KeepText(std::string text);

 private:
  std::shared_ptr<const NameTable> names_;
  // Records live in chunks of kChunk that never move: a long trace grows by
  // one chunk at a time instead of copying itself into a buffer twice its
  // size, which would double its peak memory.
  static constexpr std::size_t kChunk = 4096;
  std::vector<std::unique_ptr<TraceRecord[]>> chunks_;
  std::size_t size_ = 0;
  std::vector<std::string> texts_;  // free texts and promotion errors, by Aux
  struct SilentRecord {
    std::size_t before;  // printed records before it
    TraceRecord rec;
  };
  std::vector<SilentRecord> silent_;
};

template <typename F>
void Trace::ForEachRecord(F&& f) const {
  std::size_t next = 0;  // the next silent record
  for (std::size_t i = 0; i <= size_; ++i) {
    while (next < silent_.size() && silent_[next].before == i) f(SilentAt(next++));
    if (i < size_) f(At(i));
  }
}

// One named lock.
struct lockState {
  bool held = false;
  std::string holder;          // ThreadID of the holder; empty when free
  std::vector<Event> waiting;  // parked acquire events, in arrival order
};

class Simulator;

// The choices of a run that are not its inputs: each message's delay, which
// of several simultaneous events runs first, which waiter a lock serves. A
// simulator draws them from its rng unless it is given a SimChoices; then it
// asks that instead, and draws nothing. Recording a run is a SimChoices that
// draws as the simulator would and notes what it drew; replaying a schedule
// is one that answers from the schedule (distsim/schedule.h).
class SimChoices {
 public:
  virtual ~SimChoices() = default;
  // The delay, from now, of next, an event that cause is about to queue:
  // a ship or barrier a write start sends (for a barrier, the delay before
  // the fixed 2 more), the delivery of a ship or barrier, an
  // acknowledgement. next has every field set but Time and ID.
  virtual std::uint64_t Delay(Simulator& sim, const SimEvent& cause, const SimEvent& next) = 0;
  // Which of the k events of the earliest time (sim.queue.EarliestAt, ID
  // order) runs next. REQUIRES of the answer: < k.
  virtual std::size_t First(Simulator& sim, std::size_t k) = 0;
  // Which of the waiters of lock, in arrival order, is served. REQUIRES of
  // the answer: < waiting.size().
  virtual std::size_t Serve(Simulator& sim, const std::string& lock, const std::vector<Event>& waiting) = 0;
};

class Simulator {
 public:
  // Prefer NewSimulator. REQUIRES: cluster outlives the simulator, and no
  // entry of cluster.Nodes or cluster.Links is erased while it drives the
  // cluster (replacing one, as AddNode does, is fine): the simulator keeps
  // pointers to them so that the hot path looks nodes up by NameID.
  Simulator(distsim::Cluster& cluster, std::int64_t seed);
  // Move-only: the queue and the trace share the simulator's NameTable, and
  // a copy would share it with the original.
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  Simulator(Simulator&&) = default;
  Simulator& operator=(Simulator&&) = default;

  // Queues e under the next ID (the first event queued gets ID 1), whatever
  // ID e carried.
  void Enqueue(const Event& e);
  // Queues an event of the given kind at time; no check against the clock.
  void EnqueueAt(std::uint64_t time, EventKind kind, const std::string& nodeID, const EventPayload& payload);

  // A message delay from 1 to jitterMax; 1 without a draw when jitterMax < 2.
  std::uint64_t jitter();
  // From now on takes every choice (SimChoices) from choices instead of
  // drawing it; nullptr draws again. choices must outlive its use.
  void SetChoices(SimChoices* choices) { choices_ = choices; }

  // Runs at most one event (the earliest, ties drawn at random) and checks
  // the invariants after it. False when nothing ran (empty queue, MaxEvents
  // reached, next event past maxTime) or when Errors is not empty.
  bool Step();
  // Steps until Step returns false. The caller looks at Errors afterwards.
  void Run();

  // Appends a trace entry for e with its Time and a free-text note.
  void record(const Event& e, std::string note);
  // Appends "t=%d after %s on %s: %s" for the event after which msg was found.
  void addError(const Event& after, std::string_view msg);

  // Errors joined by newlines; empty when there are none.
  std::string ErrorString() const;
  // One "[t=%d] %s on %s: %s\n" line per trace entry.
  std::string TraceString() const;

  // Forgets what the checks already passed, so that the next check looks at
  // everything again. Needed only after a direct change to something a check
  // passed and the model never changes that way: an acknowledgement taken
  // out of DurableOn at or below the committed LSN, a reference write or a
  // WAL entry edited in place, the committed LSN moved down.
  void Recheck();
  // Adds a check to run after every event, after the simulator's own (a
  // workload's own invariant). REQUIRES: row outlives the simulator.
  void AddCheck(const CheckRow& row);

  // With chance FaultRate, queues one crash or link change within the next 30
  // time units.
  void InjectRandomFault();
  // As InjectRandomFault, within the next spread time units. REQUIRES: spread >= 1.
  void InjectRandomFaultWithin(std::uint64_t spread);
  // Queues n write starts at start .. start+spread-1 on random blocks 0..15,
  // under the current primary's id. REQUIRES: spread >= 1 when n > 0.
  void ScheduleWrites(int n, std::uint64_t start, std::uint64_t spread);
  // Queues a crash of the current primary and a promotion of promoteID.
  void ScheduleCrashAndPromote(std::uint64_t crashTime, const std::string& promoteID, std::uint64_t promoteTime);
  // Compares the primary's data at the committed LSN with the reference.
  // Errors: "no primary"; "data divergence on %s at LSN=%d: ref=%v node=%v".
  base::Error AssertCommittedDataCorrect() const;
  // The same check as a value: kNoPrimary or kCommittedData, or nothing.
  std::optional<Violation> CheckCommittedData() const;
  // The events still queued, in (Time, ID) order: at the end of a run, the
  // messages in flight and the events never reached.
  std::vector<SimEvent> Queued() const;

  // The model being driven; not owned.
  distsim::Cluster* Cluster;
  // Every random choice of the simulator and of its scenarios.
  base::Rand rng;
  // Node ids, lock names and thread ids of this simulator's events.
  std::shared_ptr<NameTable> names;
  EventQueue queue;
  std::uint64_t nextID = 0;  // last ID handed out
  std::map<std::string, lockState> locks;
  Trace trace;                      // one record per executed event, in order
  std::vector<std::string> Errors;  // invariant violations, in the order found
  // The same violations as values, one per entry of Errors; each Index is
  // the 0-based number of the event after which it was found, and EventID
  // that event's ID.
  std::vector<Violation> Violations;
  std::uint64_t maxTime = 100000;   // events later than this never run
  std::uint64_t jitterMax = 3;      // upper bound of a message delay
  double FaultRate = 0.05;          // chance that one fault-injection call faults
  int MaxEvents = 5000;             // most events this simulator runs
  int eventsRun = 0;                // events run so far

 private:
  // Applies e to the cluster, queues its follow-up events, records its note.
  void execute(const SimEvent& e);
  // The safety checks after an event (SimulatorChecks, then any added);
  // each violation goes to Violations and Errors.
  void checkInvariants(const SimEvent& after);

  void enqueue(SimEvent e);
  // next's delay from now, as cause queues it: drawn, or asked of choices_.
  std::uint64_t delay(const SimEvent& cause, const SimEvent& next) {
    return choices_ == nullptr ? jitter() : choices_->Delay(*this, cause, next);
  }
  void executeWriteStart(const SimEvent& e);
  void executeLockAcquire(const SimEvent& e);
  void executeLockRelease(const SimEvent& e);
  void note(const SimEvent& e, NoteKind kind, std::uint64_t aux = 0, NameID holder = 0,
            Outcome outcome = Outcome::None, Fence fence = Fence::None);
  // A record the printed trace leaves out: what became of e, in data only.
  void silent(const SimEvent& e, Outcome outcome, Fence fence = Fence::None);
  void addError(const SimEvent& after, std::string_view msg);

  // The node of id, or nullptr; resolved once per id and kept.
  NodeModel* node(NameID id);
  // The node's id in names.
  NameID nodeName(const NodeModel& n);
  // Whether the one-way link from -> to is up.
  bool linkUp(NameID from, NameID to);
  // The cluster's pending commit of lsn, or nullptr.
  PendingCommit* pendingAt(std::uint64_t lsn) const;

  std::vector<NodeModel*> nodes_;                         // by NameID; nullptr: not resolved
  std::vector<std::map<std::string, bool>*> linksFrom_;  // Links[name] by NameID; nullptr: not resolved
  std::vector<NameID> replicas_;                          // scratch of a write start
  Checker checker_;
  std::vector<Violation> found_;                          // scratch of checkInvariants
  SimChoices* choices_ = nullptr;                          // not owned; nullptr: draw from rng
};

// A simulator over cluster with the defaults above, seeded with seed.
Simulator NewSimulator(distsim::Cluster& cluster, std::int64_t seed);

// The trace lines of entries, as TraceString prints them.
std::string FormatTraceEntries(std::span<const TraceEntry> entries);

}  // namespace distsim

#endif  // DISTSIM_SIMULATOR_H_
