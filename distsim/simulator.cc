// The simulator loop: queueing, Step and Run, and the trace and error logs.
// What each event does is in simulator_execute.cc, the locks in
// simulator_locks.cc, the checks and scheduling in simulator_checks.cc.
#include "distsim/simulator.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/format.h"

namespace distsim {

// The queue and the trace share the simulator's name table, so a NameID means the same string in
// all three. The cluster is not owned and must outlive the simulator.
Simulator::Simulator(distsim::Cluster& cluster, std::int64_t seed)
    : Cluster(&cluster),
      rng(seed),
      names(std::make_shared<NameTable>()),
      queue(names),
      trace(names),
      checker_(SimulatorChecks()) {}

Simulator NewSimulator(distsim::Cluster& cluster, std::int64_t seed) { return Simulator(cluster, seed); }

// The first failure is kept in RunError and turns later calls into no-ops, so callers need not
// check each one. IDs grow in queueing order, which makes them a tie-break between events of equal
// time.
void Simulator::enqueue(SimEvent e) {
  if (RunError) return;
  if (names->Full()) {
    RunError = base::Errorf("distsim: more than 65535 names in one simulator");
    return;
  }
  ++nextID;
  e.ID = nextID;
  if (!queue.Push(e)) {
    // A bit at position 40 or above means the ID itself has outgrown its range; otherwise the
    // refusal is put down to the number of events waiting.
    RunError = nextID >> 40 != 0 ? base::Errorf("distsim: more than 2^40 events queued in one simulator")
                                 : base::Errorf("distsim: more than 2^24 events queued at once");
  }
}

// Interning comes first and may add names, so enqueue's test for a full table already sees the
// names of this event.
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

// The result lies in 1..jitterMax, for example 1, 2 or 3 for a jitterMax of 3. At 0 or 1 no draw
// is made, so such a setting also shifts what later draws return.
std::uint64_t Simulator::jitter() {
  if (jitterMax <= 1) return 1;
  return 1 + static_cast<std::uint64_t>(rng.Int63n(static_cast<std::int64_t>(jitterMax)));
}

// Runs at most one event and returns whether the run may go on. Errors is looked at only after the
// event, so a caller has to stop at the first false. With choices_ set, the pick comes from there
// and takes nothing from rng.
bool Simulator::Step() {
  // Names are also interned by record, outside enqueue, so a table filled that way is caught here.
  if (!RunError && names->Full()) RunError = base::Errorf("distsim: more than 65535 names in one simulator");
  if (RunError) return false;
  if (queue.Len() == 0) return false;
  // Both limits are tested before anything is popped, so the event that would have broken one
  // stays queued for Stopped to find. An event exactly at maxTime still runs.
  if (eventsRun >= MaxEvents) return false;
  if (queue.Front().Time > maxTime) return false;

  // Every event of the earliest time is a candidate; which one runs is drawn
  // afresh now, so simultaneous messages and lock requests interleave
  // differently from seed to seed. The others stay queued under their IDs.
  const SimEvent chosen = choices_ == nullptr ? queue.PopDrawnAmongEarliest(rng)
                                              : queue.PopEarliestAt(choices_->First(*this, queue.CountEarliest()));

  // The clock moves before execute, so code that reads Cluster->Now while handling the event sees
  // the event's own time.
  Cluster->Now = chosen.Time;
  ++eventsRun;
  execute(chosen);
  checkInvariants(chosen);
  return Errors.empty() && !RunError;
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
  // This is the committed LSN at the moment of the call, so a handler that notes after advancing
  // the commit records the new value.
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

// Serves the handlers that still hold an Event with strings, such as the locks. The text is kept
// by the trace, and Aux carries what KeepText returned for it.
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

// One event may add several errors, since checkInvariants goes through all its checks; any entry
// makes Step return false.
void Simulator::addError(const SimEvent& after, std::string_view msg) {
  Errors.push_back(base::Sprintf("t=%d after %s on %s: %s", after.Time, after.Kind, names->Name(after.Node), msg));
}

// Newlines go between errors only, so there is none at the end, and a run without errors gives an
// empty string.
std::string Simulator::ErrorString() const {
  std::string out;
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += '\n';
    out += Errors[i];
  }
  return out;
}

std::string Simulator::TraceString() const { return trace.Lines(0, trace.size()); }

// Within one time the order is that of queueing, not the order of running, which Step decides
// later.
std::vector<SimEvent> Simulator::Queued() const {
  std::vector<SimEvent> out;
  out.reserve(static_cast<std::size_t>(queue.Len()));
  queue.ForEach([&out](const SimEvent& e) { out.push_back(e); });
  std::sort(out.begin(), out.end(),
            [](const SimEvent& a, const SimEvent& b) { return a.Time != b.Time ? a.Time < b.Time : a.ID < b.ID; });
  return out;
}

std::string_view String(StopReason r) {
  switch (r) {
    case StopReason::Violation:
      return "violation";
    case StopReason::RunError:
      return "run error";
    case StopReason::Drained:
      return "drained";
    case StopReason::EventLimit:
      return "event limit";
    case StopReason::TimeLimit:
      return "time limit";
    case StopReason::Runnable:
      return "runnable";
  }
  return "runnable";
}

// Crashes, restarts, link changes and flusher ticks do not count as work: Stopped treats a run
// that hits a limit with only these left as drained.
bool IsWorkloadEvent(EventKind k) {
  switch (k) {
    case EvWriteStart:
    case EvShipEntry:
    case EvShipDeliver:
    case EvBarrierSend:
    case EvBarrierDeliver:
    case EvBarrierFsync:
    case EvBarrierAck:
    case EvPromote:
    case EvLockAcquire:
    case EvLockRelease:
      return true;
    case EvNodeCrash:
    case EvNodeRestart:
    case EvLinkDown:
    case EvLinkUp:
    case EvFlusherTick:
      return false;
  }
  return false;
}

// Tells what the next Step would meet, without changing anything. If only a flusher tick past
// maxTime is queued, the answer is Drained; with a ship delivery beside it, also past maxTime, it
// is TimeLimit.
StopReason Simulator::Stopped() const {
  if (!Errors.empty()) return StopReason::Violation;
  // A full table counts as an error already, because the next Step would set RunError for it.
  if (RunError || names->Full()) return StopReason::RunError;
  bool workload = false;
  queue.ForEach([&workload](const SimEvent& e) { workload = workload || IsWorkloadEvent(e.Kind); });
  // The order of Step's own tests: the event limit is looked at before the
  // time of the next event.
  const bool limited = queue.Len() > 0 && (eventsRun >= MaxEvents || queue.Front().Time > maxTime);
  if (!limited) return queue.Len() == 0 ? StopReason::Drained : StopReason::Runnable;
  if (!workload) return StopReason::Drained;
  // When both limits are reached, the event limit is the one reported.
  return eventsRun >= MaxEvents ? StopReason::EventLimit : StopReason::TimeLimit;
}

// Stopped names a limit only if a workload event is queued, so First is always filled in below.
std::optional<LimitStop> Simulator::StoppedAtLimit() const {
  const StopReason reason = Stopped();
  if (reason != StopReason::EventLimit && reason != StopReason::TimeLimit) return std::nullopt;
  LimitStop out;
  out.Reason = reason;
  out.Limit = reason == StopReason::EventLimit ? static_cast<std::uint64_t>(MaxEvents) : maxTime;
  out.Queued = queue.Len();
  bool first = true;
  queue.ForEach([&](const SimEvent& e) {
    if (!IsWorkloadEvent(e.Kind)) return;
    ++out.WorkloadQueued;
    // Of two workload events at time 120 with IDs 9 and 7, the one with ID 7 is kept. The flag
    // first lets the first one found win whatever First held before.
    const bool earlier = e.Time != out.First.Time ? e.Time < out.First.Time : e.ID < out.First.ID;
    if (first || earlier) out.First = e;
    first = false;
  });
  return out;
}

}  // namespace distsim
