// One run of one seed, taken apart for the explorer's tools: its verdict
// (failed or not, class, signature, message, where), its printable step log
// or event trace and final cluster state, and the explorer's draw tape, which
// records every draw of a walk so that an edited tape can be replayed through
// the explorer's draw seam.
//
// Invariants:
//   (1) A tape replay is exact: replaying the tape recorded from a seed gives
//       that seed's run, step for step.
//   (2) A tape value is used modulo the draw's bound and a draw past the
//       tape's end is 0 (TapeDraws) or the seed's generator's next draw
//       (TapeThenSeedDraws), so every edited tape is a valid walk;
//       Consumed() holds the values actually used, so it replays to the same
//       walk through TapeDraws.
//
// Single-threaded per run; runs share nothing.
#ifndef EXPLORE_RUN_H_
#define EXPLORE_RUN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rand.h"
#include "distsim/explain.h"
#include "distsim/explorer.h"
#include "distsim/sim_workload.h"
#include "distsim/simulator.h"
#include "explore/signature.h"

namespace explore {

// Which limit cut a run short while the workload's own events were still
// queued (distsim::Simulator::StoppedAtLimit): such a run is inconclusive,
// neither a pass nor a failure. The explorer walks a fixed number of steps
// and is never cut.
enum class Cutoff {
  None,       // the run ended by itself, or failed
  MaxEvents,  // its event limit (--max-events, or the quiet period's)
  MaxTime,    // its time limit (--max-time, or the quiet period's)
};

// What a run came to.
struct Verdict {
  bool Failed = false;
  explore::Signature Signature;  // set when Failed
  std::string Message;           // the whole failure text; empty when it passed
  int Index = 0;                 // explorer: the last step run; simulator: events run
  // Simulator: the number of the trace line (replay's #N, the page's
  // #event=N) of the event after which the first violation was found; -1
  // when there is none, or the event left no line.
  int Row = -1;
  // Why, when Failed: for a violation the property, its facts and causes;
  // for a refused step the refusal (Facts) with no property.
  distsim::Explanation Why;
  // When the run neither failed nor finished, the limit that cut it short
  // and what it left undone (see SeedOutcome::Cut); None when Failed.
  Cutoff Cut = Cutoff::None;
  std::string Stopped;  // "stopped at --max-events 2000 with 1 event still queued (...)"
  // Whether the failure breaks a property (a violation or a determinism
  // failure), not only a refused step.
  bool BreaksProperty() const { return Failed && Signature.BreaksProperty(); }
  // Whether a limit cut the run short: not a pass, not a failure.
  bool Inconclusive() const { return !Failed && Cut != Cutoff::None; }
};

// An explorer run's verdict. An invariant violation's signature is its
// violation (the cause), so that the step and event that exposed it do not
// split one bug into many groups; a refused step's is the refusal: which
// step, of which node, and why.
Verdict ExplorerVerdict(const distsim::RandomResult& r, const base::Error& err);
// The signature ExplorerVerdict gives a walk that ended in violated or, when
// that is nullptr, in refusal or, when both are, with the error message.
Signature ExplorerSignature(const distsim::Violation* violated, const distsim::StepRefusal* refusal,
                            const std::string& message);
// A simulator run's verdict: its violations, numbers masked, distinct ones
// joined by "; " (one step may find several). A run that did not fail but
// stopped at a limit with the workload's own events queued is inconclusive;
// knobs, when given, let Stopped name the flag a limit came from
// (--max-events, --max-time) rather than its value alone.
Verdict SimVerdict(const distsim::Simulator& sim, const distsim::SimKnobs* knobs = nullptr);

// One step of a walk as its log and its counterexample's comment name it:
// "step N EVENT DETAIL", without a newline.
std::string StepLine(const distsim::RandomStep& s);
// The step log, one StepLine per step, each ending in a newline.
std::string FormatStepLog(const distsim::RandomResult& r);
// The cluster's final state: coordinator, each node with its watermarks and
// block state at the committed LSN, links that are down, commit counts and
// the messages in flight: the cluster's own transport queue (the
// explorer's) unless inFlight gives the count (the simulator's messages are
// events in its queue; see MessagesInFlight).
std::string FormatClusterState(const distsim::Cluster& c, std::optional<std::size_t> inFlight = std::nullopt);
// The simulator's messages still queued: entries, barriers and
// acknowledgements on their way.
std::size_t MessagesInFlight(const distsim::Simulator& sim);

// Each node's log as LSNs held, one line per node in id order, marking a
// log that lacks an LSN below its received mark:
//   "log r1: holds 2-3 (received 3, flushed 3); lacks 1: a hole\n".
std::string FormatLogs(const distsim::Cluster& c);

// Draws from a tape (see invariant 2) and keeps what it handed out.
class TapeDraws final : public distsim::RandomDraws {
 public:
  explicit TapeDraws(const std::vector<int>& tape) : tape_(tape) {}
  int Intn(int n) override;
  const std::vector<int>& Consumed() const { return consumed_; }

 private:
  const std::vector<int>& tape_;
  std::vector<int> consumed_;
};

// The production draws of a seed, each also written on a tape.
class RecordingDraws final : public distsim::RandomDraws {
 public:
  explicit RecordingDraws(std::int64_t seed) : rng_(seed) {}
  int Intn(int n) override;
  const std::vector<int>& Consumed() const { return consumed_; }

 private:
  base::Rand rng_;
  std::vector<int> consumed_;
};

// Draws from a tape and, past its end, from the seed's own generator (its
// first value is the first draw past the tape), keeping each value and its
// bound: a guided sweep's mutated tape grows a fresh tail this way, and with
// an empty tape the draws are the seed's own walk, draw for draw.
class TapeThenSeedDraws final : public distsim::RandomDraws {
 public:
  TapeThenSeedDraws(const std::vector<int>& tape, std::int64_t seed) : tape_(tape), rng_(seed) {}
  int Intn(int n) override;
  const std::vector<int>& Consumed() const { return consumed_; }
  // Bounds()[i] is the bound of draw i: Consumed()[i] lies in [0, Bounds()[i]).
  const std::vector<int>& Bounds() const { return bounds_; }

 private:
  const std::vector<int>& tape_;
  base::Rand rng_;
  std::vector<int> consumed_;
  std::vector<int> bounds_;
};

// An explorer run with its tape.
struct ExplorerRun {
  std::unique_ptr<distsim::RandomResult> Result;
  base::Error Err;
  std::vector<int> Tape;  // every draw the run made, in order
};
// The seed's own walk, recorded; observer (if any) watches it.
// rules as for distsim::RunExplorerFromDraws.
ExplorerRun RecordExplorer(std::int64_t seed, int steps, distsim::StepObserver* observer = nullptr,
                           const distsim::RunRules& rules = {});
// A walk from tape; seed only labels the result.
ExplorerRun ReplayExplorer(std::int64_t seed, int steps, const std::vector<int>& tape,
                           distsim::StepObserver* observer = nullptr, const distsim::RunRules& rules = {});

}  // namespace explore

#endif  // EXPLORE_RUN_H_
