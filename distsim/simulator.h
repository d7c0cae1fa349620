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
// Single-threaded: a simulator and the cluster it drives belong to one thread.
// The simulator does not own the cluster; the cluster must outlive it.
#ifndef DISTSIM_SIMULATOR_H_
#define DISTSIM_SIMULATOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/rand.h"
#include "distsim/cluster.h"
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

// One thing that happens at one point of simulated time.
struct Event {
  std::uint64_t Time = 0;    // simulated time at which it happens
  std::uint64_t ID = 0;      // assigned by Enqueue; breaks ties of Time
  EventKind Kind = EvWriteStart;
  std::string NodeID;        // where it happens; a crash of that node removes it
  EventPayload Payload;
};

// One executed event and what it did.
struct TraceEntry {
  std::uint64_t Time = 0;  // the event's Time (a hand-over note keeps the waiter's)
  distsim::Event Event;    // a copy of the event
  std::string Note;        // one human-readable line
};

// The event queue: a binary min-heap under (Time, ID), so the front is the
// event that comes first. IDs are unique, so the order is total and the
// order in which events leave does not depend on how the heap is laid out.
struct eventHeap {
  std::vector<Event> items;  // heap order; any layout once HeapInit has run

  // a comes before b: earlier Time, or the same Time and a smaller ID.
  static bool Less(const Event& a, const Event& b);
  int Len() const { return static_cast<int>(items.size()); }
  // Inserts e keeping the heap order.
  void HeapPush(Event e);
  // Removes and returns the least event. REQUIRES: Len() > 0.
  Event HeapPop();
  // Restores the heap order over items in any order.
  void HeapInit();
  // The least event. REQUIRES: Len() > 0.
  const Event& Top() const { return items.front(); }
};

// One named lock.
struct lockState {
  bool held = false;
  std::string holder;          // ThreadID of the holder; empty when free
  std::vector<Event> waiting;  // parked acquire events, in arrival order
};

class Simulator {
 public:
  // Prefer NewSimulator. REQUIRES: cluster outlives the simulator.
  Simulator(distsim::Cluster& cluster, std::int64_t seed);

  // Queues e under the next ID (the first event queued gets ID 1), whatever
  // ID e carried.
  void Enqueue(Event e);
  // Queues an event of the given kind at time; no check against the clock.
  void EnqueueAt(std::uint64_t time, EventKind kind, std::string nodeID, EventPayload payload);

  // A message delay from 1 to jitterMax; 1 without a draw when jitterMax < 2.
  std::uint64_t jitter();

  // Runs at most one event (the earliest, ties drawn at random) and checks
  // the invariants after it. False when nothing ran (empty queue, MaxEvents
  // reached, next event past maxTime) or when Errors is not empty.
  bool Step();
  // Steps until Step returns false. The caller looks at Errors afterwards.
  void Run();

  // Appends a trace entry for e with its Time.
  void record(const Event& e, std::string note);
  // Appends "t=%d after %s on %s: %s" for the event after which msg was found.
  void addError(const Event& after, std::string_view msg);

  // Errors joined by newlines; empty when there are none.
  std::string ErrorString() const;
  // One "[t=%d] %s on %s: %s\n" line per trace entry.
  std::string TraceString() const;

  // Applies e to the cluster, queues its follow-up events, records its note.
  void execute(const Event& e);
  void executeWriteStart(const Event& e);
  void executeLockAcquire(const Event& e);
  void executeLockRelease(const Event& e);

  // The safety checks after an event: commit durability, the primary's data,
  // epochs, locks. Each violation goes to Errors through addError.
  void checkInvariants(const Event& after);
  // Removes every queued event at nodeID; the others keep their IDs.
  void dropEventsForNode(const std::string& nodeID);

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

  // The model being driven; not owned.
  distsim::Cluster* Cluster;
  // Every random choice of the simulator and of its scenarios.
  base::Rand rng;
  eventHeap queue;
  std::uint64_t nextID = 0;  // last ID handed out
  std::map<std::string, lockState> locks;
  std::vector<TraceEntry> trace;  // one entry per executed event, in order
  std::vector<std::string> Errors;  // invariant violations, in the order found
  std::uint64_t maxTime = 100000;   // events later than this never run
  std::uint64_t jitterMax = 3;      // upper bound of a message delay
  double FaultRate = 0.05;          // chance that one fault-injection call faults
  int MaxEvents = 5000;             // most events this simulator runs
  int eventsRun = 0;                // events run so far

 private:
  // Whether the one-way link from -> to is up.
  bool linkUp(const std::string& from, const std::string& to) const;
  // The cluster's pending commit of lsn, or nullptr.
  PendingCommit* pendingAt(std::uint64_t lsn) const;
};

// A simulator over cluster with the defaults above, seeded with seed.
Simulator NewSimulator(distsim::Cluster& cluster, std::int64_t seed);

// The trace lines of entries, as TraceString prints them.
std::string FormatTraceEntries(std::span<const TraceEntry> entries);

}  // namespace distsim

#endif  // DISTSIM_SIMULATOR_H_
