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
//   (5) Queued events and trace records are plain values (SimEvent): names
//       are NameIDs of the simulator's NameTable, and a note is formatted
//       only when the trace is read.
//   (6) A run that no violation or RunError ended is whole or cut short, and
//       Stopped() says which (see StopReason): it is cut short when a limit
//       (MaxEvents, maxTime) kept the next event from running while the
//       queue still holds some of the workload's own work
//       (IsWorkloadEvent). A drained queue, or one holding only faults and
//       timers (crashes, restarts, link changes, flusher ticks), is whole:
//       what is left would not have moved the workload on by itself.
//
// Its parts have headers of their own: the events and names
// (distsim/sim_event.h), the queue (distsim/event_queue.h), the trace
// (distsim/trace.h), the locks (distsim/locks.h) and the choices a run may
// take from elsewhere (distsim/choices.h). What each event does is in
// simulator_execute.cc, the locks in simulator_locks.cc, the checks and
// scheduling in simulator_checks.cc.
//
// Single-threaded: a simulator and the cluster it drives belong to one thread.
// The simulator does not own the cluster; the cluster must outlive it.
#ifndef DISTSIM_SIMULATOR_H_
#define DISTSIM_SIMULATOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rand.h"
#include "distsim/choices.h"
#include "distsim/cluster.h"
#include "distsim/event_queue.h"
#include "distsim/invariants.h"
#include "distsim/locks.h"
#include "distsim/sim_event.h"
#include "distsim/trace.h"

namespace distsim {

// Why a run is no longer stepping, as Simulator::Stopped() reads it from the
// simulator's state; the first row that holds is the reason.
enum class StopReason {
  Violation,   // a check found a violation (Errors is not empty)
  RunError,    // a limit of the simulator or a scheduling call (RunError)
  Drained,     // nothing of the workload is left in the queue
  EventLimit,  // MaxEvents events ran; workload events are still queued
  TimeLimit,   // the next event is later than maxTime; workload events are still queued
  Runnable,    // the next event would run: Step has not been called to the end
};

// "violation", "run error", "drained", "event limit", "time limit", "runnable".
std::string_view String(StopReason r);

// Whether an event of kind k is the workload's own work: a write, one of
// the messages a write or barrier sends, a lock request, a promotion. The
// faults and timers (crash, restart, link down or up, flusher tick, any kind
// past the last) are not: a run that stops with only those queued has done
// everything it set out to.
bool IsWorkloadEvent(EventKind k);

// What a run cut short by a limit left undone.
struct LimitStop {
  StopReason Reason = StopReason::EventLimit;  // EventLimit or TimeLimit
  std::uint64_t Limit = 0;  // the limit reached: MaxEvents or maxTime as it was set
  int Queued = 0;           // events still queued, workload or not
  int WorkloadQueued = 0;   // of them, the workload's own (IsWorkloadEvent); at least 1
  SimEvent First;           // the earliest of the workload's, by (Time, ID)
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
  // reached, next event past maxTime, RunError set) or when Errors is not
  // empty.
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
  // As InjectRandomFault, within the next spread time units. A spread
  // outside 1 to 2^63-1 sets RunError and queues nothing.
  void InjectRandomFaultWithin(std::uint64_t spread);
  // Queues n write starts at start .. start+spread-1 on random blocks 0..15,
  // under the current primary's id. With n > 0, a spread outside 1 to
  // 2^63-1 sets RunError and queues nothing.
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
  // Why the run is not stepping now (invariant 6); the reason Step last
  // returned false, when it did. Reads the queue; changes nothing.
  StopReason Stopped() const;
  // What a limit left undone, when Stopped() is EventLimit or TimeLimit;
  // nothing for a run that drained, failed or can still step.
  std::optional<LimitStop> StoppedAtLimit() const;

  // The model being driven; not owned.
  distsim::Cluster* Cluster;
  // Every random choice of the simulator and of its scenarios.
  base::Rand rng;
  // Node ids, lock names and thread ids of this simulator's events.
  std::shared_ptr<NameTable> names;
  EventQueue queue;
  std::uint64_t nextID = 0;  // last ID handed out
  LockTable locks;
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
  // Why the run stopped short of its end, when a limit of the simulator was
  // reached (65,535 names, 2^24 queued events, 2^40 events queued in all)
  // or a scheduling call was given what it cannot draw from: the event
  // concerned was not queued, and Step runs nothing more. Not a violation:
  // Errors and Violations stay as they were.
  base::Error RunError;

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
  // Queues, as cause, a ship of w from `from` to each replica (ascending),
  // then a barrier for it to each: all shipping delays are drawn first.
  void shipToReplicas(const SimEvent& cause, NameID from, const distsim::Write& w);
  // The same to the replicas `to`, in that order.
  void shipTo(const SimEvent& cause, NameID from, const distsim::Write& w, std::span<const NameID> to);
  // The resend-unacked rule's simulator form (distsim/variant.h): the
  // primary ships each uncommitted write it holds that replica is not
  // durable for again, with its barrier, as cause (a link to the replica
  // that came up, or the replica's restart).
  void resendUnacked(const SimEvent& cause, NameID replica);
  // The resend-unacked rule's other simulator form: the barrier e, waiting
  // on replica, has its sender ship each entry the replica lacks up to the
  // barrier's target that the sender holds and none is on its way.
  void shipLacking(const SimEvent& e, const NodeModel& replica);
  // The redrive-tail rule (distsim/variant.h): the primary ships each
  // uncommitted write it holds again, with its barrier, as cause.
  void redriveTail(const SimEvent& cause);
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

}  // namespace distsim

#endif  // DISTSIM_SIMULATOR_H_
