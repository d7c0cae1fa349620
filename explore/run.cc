/*
 * Turns finished runs into verdicts and printable text, and supplies the draw sources that record
 * a walk or steer it from a tape. RecordExplorer runs a walk on a seeded generator and keeps the
 * drawn values; ReplayExplorer feeds such a tape back and returns the values it used.
 * ExplorerVerdict and SimVerdict reduce a result to a class, a message and a masked signature,
 * while the formatters print steps, logs and cluster state. The draw sources carry their position
 * within one walk, so a fresh one is built for each run.
 */
#include "explore/run.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "distsim/progress.h"

namespace explore {
namespace {

// A missing row or entry reads as down; find is used because the map is const and must not gain
// entries.
bool linkUp(const distsim::Cluster& c, const std::string& from, const std::string& to) {
  auto row = c.Links.find(from);
  if (row == c.Links.end()) return false;
  auto it = row->second.find(to);
  return it != row->second.end() && it->second;
}

// A stall is a class of its own: nothing broke, but nothing moved either.
FailureClass classOf(const distsim::Violation& v) {
  return distsim::IsStall(v.Of) ? FailureClass::Stall : FailureClass::InvariantViolation;
}

// "--max-events 2000" when the limit is the knob's, else what the limit
// was (the quiet period sets limits of its own).
std::string limitText(const distsim::LimitStop& cut, const distsim::SimKnobs* knobs) {
  if (cut.Reason == distsim::StopReason::EventLimit) {
    // Matched by value: with MaxEvents at 2000 a cut at 2000 names the flag, while a cut at 500
    // prints "the event limit 500".
    if (knobs != nullptr && cut.Limit == static_cast<std::uint64_t>(knobs->MaxEvents)) {
      return base::Sprintf("--max-events %d", cut.Limit);
    }
    return base::Sprintf("the event limit %d", cut.Limit);
  }
  if (knobs != nullptr && cut.Limit == knobs->MaxTime) return base::Sprintf("--max-time %d", cut.Limit);
  return base::Sprintf("the time limit t=%d", cut.Limit);
}

// What a limit left undone: "stopped at --max-events 2000 with 1 event
// still queued (1 of the workload's; the first: BarrierDeliver on r2 at
// t=1858, LSN 12)": a barrier that polled until the limit.
std::string stoppedText(const distsim::LimitStop& cut, const distsim::Simulator& sim,
                        const distsim::SimKnobs* knobs) {
  const distsim::SimEvent& e = cut.First;
  std::string first = base::Sprintf("%s on %s at t=%d", e.Kind, sim.names->Name(e.Node), e.Time);
  // An LSN of 0 is left out, and a target LSN wins over the event's own when both are set.
  if (e.TargetLSN != 0) {
    first += base::Sprintf(", LSN %d", e.TargetLSN);
  } else if (e.LSN != 0) {
    first += base::Sprintf(", LSN %d", e.LSN);
  }
  return base::Sprintf("stopped at %s with %d %s still queued (%d of the workload's; the first: %s)",
                       limitText(cut, knobs), cut.Queued, cut.Queued == 1 ? "event" : "events", cut.WorkloadQueued,
                       first);
}

}  // namespace

Verdict ExplorerVerdict(const distsim::RandomResult& r, const base::Error& err) {
  Verdict v;
  v.Index = r.Steps.empty() ? 0 : r.Steps.back().Step;
  // err alone decides failure; the violation and refusal in r only shape the signature and
  // explanation of a run that already failed.
  if (!err) return v;
  v.Failed = true;
  v.Message = err.Message();
  // A violation's signature is the violation alone, without the step that
  // exposed it; a refused step's is its own error.
  v.Signature = ExplorerSignature(r.Violated ? &*r.Violated : nullptr, r.Refusal ? &*r.Refusal : nullptr, v.Message);
  if (r.Violated) {
    v.Why = distsim::ExplainExplorer(*r.Violated, r);
  } else if (r.Refusal) {
    v.Why.Facts = r.Refusal->Text();
  }
  return v;
}

Signature ExplorerSignature(const distsim::Violation* violated, const distsim::StepRefusal* refusal,
                            const std::string& message) {
  if (violated != nullptr) return {classOf(*violated), Mask(violated->Message())};
  if (refusal != nullptr) return {FailureClass::StepRefusal, Mask(refusal->Text())};
  return {FailureClass::StepRefusal, Mask(message)};
}

// Checks in order for a limit cut, a refusal by the model, a pass, then violations. The refusal
// branch needs Errors to be empty, so a run with both recorded errors and a RunError is reported
// by its violations.
Verdict SimVerdict(const distsim::Simulator& sim, const distsim::SimKnobs* knobs) {
  Verdict v;
  v.Index = sim.eventsRun;
  if (const std::optional<distsim::LimitStop> cut = sim.StoppedAtLimit()) {
    // Neither failed nor finished: what ran broke nothing, but the run never
    // reached the end of its own work, so it is no pass either.
    v.Cut = cut->Reason == distsim::StopReason::EventLimit ? Cutoff::MaxEvents : Cutoff::MaxTime;
    v.Stopped = stoppedText(*cut, sim, knobs);
    return v;
  }
  if (sim.Errors.empty() && sim.RunError) {
    // A limit of the simulator cut the run short: the model refused to go
    // on, which breaks no property.
    v.Failed = true;
    v.Message = sim.RunError.Message();
    v.Signature = {FailureClass::StepRefusal, Mask(v.Message)};
    v.Why.Facts = v.Message;
    return v;
  }
  if (sim.Errors.empty()) return v;
  v.Failed = true;
  v.Message = sim.ErrorString();
  // Compared after masking, so messages that differ only in masked numbers count once. First-seen
  // order is kept, so the same violations found in another order give another signature.
  std::vector<std::string> seen;
  for (const distsim::Violation& violation : sim.Violations) {
    std::string masked = Mask(violation.Message());
    if (std::find(seen.begin(), seen.end(), masked) == seen.end()) seen.push_back(std::move(masked));
  }
  std::string text;
  for (const std::string& s : seen) text += (text.empty() ? "" : "; ") + s;
  // Class, explanation and row come from the first violation alone, which requires Violations to
  // be non-empty whenever Errors is.
  v.Signature = {classOf(sim.Violations.front()), std::move(text)};
  v.Why = distsim::ExplainSimulator(sim.Violations.front(), sim);
  v.Row = static_cast<int>(sim.trace.LastLineOf(sim.Violations.front().EventID));
  return v;
}

std::string StepLine(const distsim::RandomStep& s) { return base::Sprintf("step %d %s %s", s.Step, s.Event, s.Detail); }

std::string FormatStepLog(const distsim::RandomResult& r) {
  std::string out;
  for (const distsim::RandomStep& s : r.Steps) out += StepLine(s) + "\n";
  return out;
}

std::string FormatClusterState(const distsim::Cluster& c, std::optional<std::size_t> inFlight) {
  const distsim::Coordinator& co = c.Coordinator;
  std::string out = base::Sprintf("coordinator epoch=%d primary=%s mode=%s committed=%d now=%d\n", co.Epoch,
                                  co.PrimaryID, co.Mode, co.CommittedLSN, c.Now);
  // The reference and the nodes below are read at the same committed LSN, so that their states can
  // be compared directly.
  out += base::Sprintf("reference at committed lsn: %v\n", c.Reference.StateAt(co.CommittedLSN));
  for (const auto& [id, n] : c.Nodes) {
    const distsim::Storage& s = n.Storage;
    out += base::Sprintf(
        "node %s role=%s epoch=%d running=%t state=%s received=%d flushed=%d checkpoint=%d snapshots=%d: %v\n", id,
        n.Role, n.Epoch, n.Running, n.ReplicaState, s.ReceivedLSN, s.FlushedLSN, s.CheckpointLSN, s.Snapshots.size(),
        s.StateAt(co.CommittedLSN));
  }
  // Sorted on a copy, so that the list of down links does not depend on the order of the members.
  std::vector<std::string> members = co.Members;
  std::sort(members.begin(), members.end());
  std::string down;
  for (const std::string& from : members) {
    for (const std::string& to : members) {
      // Each direction is tested by itself: a link down only from r1 to r2 prints r1->r2 and not
      // r2->r1.
      if (from != to && !linkUp(c, from, to)) down += (down.empty() ? "" : " ") + from + "->" + to;
    }
  }
  out += "links down: " + (down.empty() ? std::string("none") : down) + "\n";
  int committed = 0;
  for (const auto& [lsn, p] : c.Pending) committed += p.Committed ? 1 : 0;
  // An explicit inFlight of 0 is printed as 0; only an absent one falls back to the cluster's own
  // queue.
  out += base::Sprintf("writes accepted=%d committed=%d; messages in flight=%d\n", c.Pending.size(), committed,
                       inFlight.value_or(c.Queue.size()));
  return out;
}

std::size_t MessagesInFlight(const distsim::Simulator& sim) {
  std::size_t n = 0;
  for (const distsim::SimEvent& e : sim.Queued()) {
    n += e.Kind == distsim::EvShipDeliver || e.Kind == distsim::EvBarrierDeliver || e.Kind == distsim::EvBarrierAck;
  }
  return n;
}

std::string FormatLogs(const distsim::Cluster& c) {
  std::string out;
  for (const auto& [id, n] : c.Nodes) out += distsim::LogLine(id, n.Storage) + "\n";
  return out;
}

// The length of consumed_ is also the tape cursor, so exactly one value must be pushed per draw.
// Negatives are clamped before the modulo because % keeps the sign in C++: -4 % 3 is -1, outside
// the bound. Tape {13, 7} with bounds 10, 8, 5 gives 3, 7, 0. n must be positive.
int TapeDraws::Intn(int n) {
  const std::size_t i = consumed_.size();
  const int v = i < tape_.size() ? std::max(tape_[i], 0) % n : 0;
  consumed_.push_back(v);
  return v;
}

int RecordingDraws::Intn(int n) {
  const int v = rng_.Intn(n);
  consumed_.push_back(v);
  return v;
}

// The generator is touched only once the tape has run out; drawing from it earlier would shift the
// tail. Value and bound are pushed together to keep the two vectors index-aligned.
int TapeThenSeedDraws::Intn(int n) {
  const std::size_t i = consumed_.size();
  const int v = i < tape_.size() ? std::max(tape_[i], 0) % n : rng_.Intn(n);
  consumed_.push_back(v);
  bounds_.push_back(n);
  return v;
}

ExplorerRun RecordExplorer(std::int64_t seed, int steps, distsim::StepObserver* observer,
                           const distsim::RunRules& rules) {
  RecordingDraws draws(seed);
  auto [result, err] = distsim::RunExplorerFromDraws(seed, steps, draws, observer, rules);
  return {std::move(result), err, draws.Consumed()};
}

// The returned Tape can differ from the one passed in: values are reduced to their bounds, draws
// past the end appear as zeros, and entries the walk never reached are dropped.
ExplorerRun ReplayExplorer(std::int64_t seed, int steps, const std::vector<int>& tape,
                           distsim::StepObserver* observer, const distsim::RunRules& rules) {
  TapeDraws draws(tape);
  auto [result, err] = distsim::RunExplorerFromDraws(seed, steps, draws, observer, rules);
  return {std::move(result), err, draws.Consumed()};
}

}  // namespace explore
