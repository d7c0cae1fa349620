// A simulator run as a schedule: its inputs (the writes, faults, promotions
// and lock requests its recipe queued, with their times) and every choice it
// made on the way (each message's send and arrival, which of several
// simultaneous events ran first, which lock waiter was served). A schedule
// is the run's whole tape: replaying it gives the run it was recorded from,
// event for event, without the seed. It is also plain text, one line per
// input or message in time order, that a person can read and edit:
//
//   write w1 at 3 on p block 2           the recipe's write, named w1
//   crash p at 9                         (restart, flusher-tick likewise)
//   link-down p r1 at 4                  (link-up likewise)
//   promote r1 at 12
//   lock-acquire mu A at 1 on p          (lock-release likewise)
//   ship w1 p->r1 sent 4 arrives 12      w1's entry to r1: leaves at 4, lands at 12
//   barrier w1 p->r1 sent 6 arrives 7    w1's barrier to r1
//   ack w1 r1->p sent 9 arrives 11       r1's acknowledgement of w1
//   order at 7: deliver w1 p->r1, barrier-deliver w1 p->r1
//   grants mu: B, A
//
// Messages are named by the write they carry, not by LSN, so deleting a
// write leaves every other message of the schedule where it was. A message
// with no "arrives" never left its sender (it was dropped with it) or was
// never asked for. "order at T" lists the events of time T in the order
// they ran, and is written only for times where several were due at once;
// "grants" lists the threads a lock served, in order.
//
// Replaying an edited schedule keeps what the edit left: each message's
// delays are taken from its line (ship and barrier: from their write's time
// to "sent", then to "arrives"; acknowledgements: from "sent" to
// "arrives"), whenever the run sends it; a message the schedule does not
// list takes the least delay, and the replay says so (Unlisted);
// simultaneous events the order lines do not
// rank run in the order they were queued; a lock serves its longest waiter
// when grants do not say.
//
// Invariants:
//   (1) A run prepared by PrepareScheduledSimWorkload from the schedule that
//       ScheduleOf gave for a recorded run leaves the same trace, violations
//       and final cluster as the recorded run.
//   (2) ParseScheduleLine of each FormatSchedule line rebuilds the schedule.
//   (3) CheckSchedule refuses what no run could do: a message that arrives
//       no later than it leaves, a ship or barrier that leaves before its
//       write (a barrier leaves 3 or more after it), a message of an unknown
//       write, an unknown node, two writes of one name, one message listed
//       twice, an acknowledgement to a node that is never the primary,
//       grants of a lock no request names or to a thread that never asks.
//
// Single-threaded: a schedule keeper belongs to the run it drives.
#ifndef DISTSIM_SCHEDULE_H_
#define DISTSIM_SCHEDULE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "distsim/sim_workload.h"
#include "distsim/simulator.h"

namespace distsim {

// An event the recipe queued before the run began.
struct ScheduledInput {
  std::uint64_t At = 0;
  EventKind Kind = EvWriteStart;  // a write, crash, restart, link change, flusher tick, promotion or lock request
  std::string Node;               // where it happens; a crash of that node removes it while queued
  std::string Label;              // a write's name: "w1", ...
  std::uint64_t Block = 0;        // a write's block
  std::string From, To;           // a link's ends
  std::string Lock, Thread;       // a lock request's lock and thread
  std::string Promote;            // the node a promotion promotes
  bool operator==(const ScheduledInput&) const = default;
};

enum class ScheduledKind { Ship, Barrier, Ack };

// One message of a write: its ends, when it left and when it arrives.
struct ScheduledMessage {
  ScheduledKind Kind = ScheduledKind::Ship;
  std::string Write;  // the label of the write it carries or answers
  std::string From, To;
  std::uint64_t Sent = 0;
  std::optional<std::uint64_t> Arrives;  // none: never left
  bool operator==(const ScheduledMessage&) const = default;
};

// The order in which the events of one time ran, by EventName.
struct TieOrder {
  std::uint64_t At = 0;
  std::vector<std::string> Events;
  bool operator==(const TieOrder&) const = default;
};

// The threads one lock served, in order.
struct LockGrants {
  std::string Lock;
  std::vector<std::string> Threads;
  bool operator==(const LockGrants&) const = default;
};

struct SimSchedule {
  std::vector<ScheduledInput> Inputs;      // in the order they are queued
  std::vector<ScheduledMessage> Messages;  // in the order they were sent
  std::vector<TieOrder> Ties;              // ascending At, one per time
  std::vector<LockGrants> Grants;
  bool operator==(const SimSchedule&) const = default;

  int Writes() const;
  // Inputs other than writes and lock requests: crashes, restarts, link
  // changes, flusher ticks, promotions.
  int Faults() const;
};

// The schedule as text, one line per input, message, order and grant, in
// time order (inputs at their time, messages at their sending, grants last).
// Notes give what the line became in the run ("# LSN 3", "# in flight at
// the end") when known.
std::vector<std::string> FormatSchedule(const SimSchedule& s);

// Whether the first word of line starts a schedule line.
bool IsScheduleLine(std::string_view line);
// Adds the line (comment from '#' already removed) to s.
// Errors: "unknown schedule line %q"; "%s: %s" naming what is malformed.
base::Error ParseScheduleLine(std::string_view line, SimSchedule& s);
// Errors (invariant 3): one line naming the fault, e.g.
// "ship w2 p->r1 arrives at 3, before it is sent at 4"; "unknown node r9".
// nodes: the workload's nodes, its first primary first.
base::Error CheckSchedule(const SimSchedule& s, std::span<const std::string> nodes);

// Drives a run's choices from a schedule (replay) or from the simulator's
// rng (record), and keeps what the run did, as a schedule.
class ScheduleKeeper final : public SimChoices {
 public:
  // Records: draws every choice as the simulator would have.
  ScheduleKeeper() = default;
  // Replays script. REQUIRES: CheckSchedule passed it.
  explicit ScheduleKeeper(SimSchedule script) : script_(std::move(script)), replaying_(true) {}

  // Takes the inputs now queued on sim (before it ran), naming the writes
  // w1, w2, ... in time order. Errors: an input no schedule can hold.
  base::Error TakeInputs(const Simulator& sim);
  // Queues the script's inputs on sim (replay).
  void QueueInputs(Simulator& sim);

  std::uint64_t Delay(Simulator& sim, const SimEvent& cause, const SimEvent& next) override;
  std::size_t First(Simulator& sim, std::size_t k) override;
  std::size_t Serve(Simulator& sim, const std::string& lock, const std::vector<Event>& waiting) override;

  // The run so far as a schedule: its inputs and the choices made.
  SimSchedule AsRun(const Simulator& sim) const;
  // Replay: each message the run sent that the script does not list (or
  // lists without its arrival), with the delay it was given in its stead:
  // "ship w3 p->r1 is not in the schedule: it took the least delay, 1".
  const std::vector<std::string>& Unlisted() const { return unlisted_; }
  // Replay: what of the script the run sim never followed, each as the
  // index of its line among the script's messages, order lines or grants,
  // and why: a message never sent or never delivered, an order line's event
  // that never ran tied with others at its time, a grant no lock waiter
  // took. A run that stopped with events still queued (a failure ends it)
  // is held only to the lines before its last time.
  struct Mismatch {
    enum class Of { Message, Tie, Grant } Of;
    std::size_t Index;
    std::string Why;
  };
  std::vector<Mismatch> Unmatched(const Simulator& sim) const;

 private:
  struct MessageKey {
    ScheduledKind kind;
    std::string write, from, to;
    auto operator<=>(const MessageKey&) const = default;
  };
  std::string label(std::uint64_t lsn) const;
  // The key of an event the simulator queued, or the name of an input.
  std::string eventName(const Simulator& sim, const SimEvent& e) const;

  SimSchedule script_;
  bool replaying_ = false;
  std::vector<ScheduledInput> inputs_;
  std::map<std::uint64_t, std::string> inputByID_;  // queue ID -> name of the write it starts
  std::map<std::uint64_t, std::string> writeByLSN_;
  std::vector<ScheduledMessage> sent_;
  std::map<MessageKey, int> sends_;                      // sends asked for so far, per message
  std::map<std::uint64_t, std::vector<std::string>> ran_;  // per time, event names in running order
  std::map<std::uint64_t, bool> tied_;                     // times where several were due at once
  std::map<std::string, std::vector<std::string>> granted_;
  std::map<std::uint64_t, std::vector<bool>> usedAt_;      // replay: order entries used, per time
  std::vector<std::string> unlisted_;                       // replay: messages the script does not list
  std::vector<bool> arrived_;      // replay: per script ship or barrier, whether its scripted arrival ran
  std::vector<bool> messageUsed_;                            // replay: per script message, whether the run sent it
  std::map<std::string, std::size_t> grantsUsed_;
  std::vector<std::uint32_t> scratch_;
};

// PrepareSimWorkload, recording: ScheduleOf(run) gives the schedule of what
// has run so far. Errors: TakeInputs's.
std::pair<SimulatorRun, base::Error> PrepareRecordedSimWorkload(const SimWorkload& w, std::int64_t seed,
                                                                const SimKnobs& knobs);
// w's cluster under knobs with s's inputs queued and its choices replayed,
// not yet run (knobs.Writes is not used: the writes are s's). The seed only
// seeds the rng that nothing draws from. Errors: CheckSchedule's.
std::pair<SimulatorRun, base::Error> PrepareScheduledSimWorkload(const SimWorkload& w, const SimSchedule& s,
                                                                 const SimKnobs& knobs, std::int64_t seed = 0);
// The schedule of a run prepared by one of the two above.
SimSchedule ScheduleOf(const SimulatorRun& run);

}  // namespace distsim

#endif  // DISTSIM_SCHEDULE_H_
