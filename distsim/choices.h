// The choices of a simulator run that are not its inputs (SimChoices): each
// message's delay, which of several simultaneous events runs first, which
// waiter a lock serves.
//
// Invariants:
//   (1) A simulator given a SimChoices asks it for every such choice and
//       draws none of them from its rng; without one it draws them all.
//   (2) Answers are within the bounds each method states; a simulator does
//       not check them again.
//
// Operations: Delay, First, Serve. Recording a run and replaying a schedule
// are the two implementations (distsim/schedule.h).
//
// Single-threaded: a SimChoices is asked by one simulator, on its thread.
#ifndef DISTSIM_CHOICES_H_
#define DISTSIM_CHOICES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "distsim/sim_event.h"

namespace distsim {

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

}  // namespace distsim

#endif  // DISTSIM_CHOICES_H_
