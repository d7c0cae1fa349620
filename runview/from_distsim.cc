// The adapters. The simulator's trace keeps, per entry, the event as it was
// queued and the note it left; what an event achieved (a drop, a refusal) and
// the LSN a write received are only in the note, so the table below reads
// them from the notes' fixed texts.
#include "runview/from_distsim.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace runview {
namespace {

using distsim::EventKind;

// The outcome an entry's note states, by event kind and a text the note
// contains. Kinds not listed report none.
struct OutcomeRow {
  EventKind kind;
  std::string_view text;
  Outcome outcome;
};
constexpr OutcomeRow kOutcomes[] = {
    {distsim::EvWriteStart, "write rejected", Outcome::Rejected},
    {distsim::EvShipDeliver, "deliver LSN=", Outcome::Delivered},
    {distsim::EvShipDeliver, "drop LSN=", Outcome::Dropped},
    {distsim::EvBarrierDeliver, " waiting ", Outcome::Waiting},
    {distsim::EvBarrierDeliver, "barrier deliver", Outcome::Delivered},
    {distsim::EvBarrierAck, " DROPPED ", Outcome::Dropped},
    {distsim::EvBarrierAck, ", durable=", Outcome::Delivered},
    {distsim::EvPromote, " FAILED: ", Outcome::Rejected},
    {distsim::EvLockAcquire, " BLOCKED ", Outcome::Blocked},
    {distsim::EvLockRelease, " REJECTED: ", Outcome::Rejected},
};

Outcome outcomeOf(const distsim::TraceEntry& entry) {
  for (const OutcomeRow& row : kOutcomes) {
    if (row.kind == entry.Event.Kind && entry.Note.find(row.text) != std::string::npos) return row.outcome;
  }
  return Outcome::None;
}

// The number that follows `marker` in note, or 0.
std::uint64_t numberAfter(const std::string& note, std::string_view marker) {
  const std::size_t at = note.find(marker);
  if (at == std::string::npos) return 0;
  std::uint64_t n = 0;
  if (std::sscanf(note.c_str() + at + marker.size(), "%" SCNu64, &n) != 1) return 0;
  return n;
}

bool isLock(EventKind k) { return k == distsim::EvLockAcquire || k == distsim::EvLockRelease; }

// The node an event happened at: a promotion names its node in the payload.
const std::string& nodeOf(const distsim::Event& e) {
  return e.Kind == distsim::EvPromote ? e.Payload.PromoteID : e.NodeID;
}

class Lanes {
 public:
  int Node(const std::string& id) { return find(id, LaneKind::Node); }
  int Lock(const std::string& name) { return find(name, LaneKind::Lock); }

  // Node lanes first, then the lock lanes, each in first-use order.
  std::vector<Lane> Ordered(std::vector<int>& index) const {
    std::vector<Lane> out;
    index.assign(lanes_.size(), 0);
    for (LaneKind kind : {LaneKind::Node, LaneKind::Lock}) {
      for (std::size_t i = 0; i < lanes_.size(); ++i) {
        if (lanes_[i].kind != kind) continue;
        index[i] = static_cast<int>(out.size());
        out.push_back(lanes_[i]);
      }
    }
    return out;
  }

 private:
  int find(const std::string& name, LaneKind kind) {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      if (lanes_[i].kind == kind && lanes_[i].name == name) return static_cast<int>(i);
    }
    lanes_.push_back(Lane{name, kind});
    return static_cast<int>(lanes_.size() - 1);
  }
  std::vector<Lane> lanes_;
};

SimEvent viewEvent(const distsim::TraceEntry& entry, Lanes& lanes) {
  const distsim::Event& e = entry.Event;
  const distsim::EventPayload& p = e.Payload;
  SimEvent v;
  v.time = entry.Time;
  v.kind = distsim::String(e.Kind);
  v.node = nodeOf(e);
  v.lane = isLock(e.Kind) ? lanes.Lock(p.LockName) : lanes.Node(v.node);
  v.from = p.FromNode;
  v.to = p.ToNode;
  if (!v.from.empty() && !isLock(e.Kind)) lanes.Node(v.from);
  if (!v.to.empty() && !isLock(e.Kind)) lanes.Node(v.to);
  v.lsn = p.Write.LSN != 0 ? p.Write.LSN : p.TargetLSN;
  v.block = p.Write.Block;
  v.lock = p.LockName;
  v.thread = p.ThreadID;
  v.note = entry.Note;
  v.outcome = outcomeOf(entry);
  // A write start is queued before its LSN exists; the note names it.
  if (e.Kind == distsim::EvWriteStart) v.lsn = numberAfter(entry.Note, "LSN=");
  if (e.Kind == distsim::EvShipEntry) v.dueTime = numberAfter(entry.Note, "deliver@");
  return v;
}

// The committed LSN as it rose. A write commits at the first event after
// which its durable set meets the cluster's commit rule: its own write start
// (the primary holds it) or one of its accepted acknowledgements; the
// coordinator's committed LSN then covers the unbroken run of committed LSNs.
std::vector<CommitAdvance> commitsOf(const distsim::Simulator& sim, const SimulatorView& view) {
  const distsim::Cluster& cluster = *sim.Cluster;
  std::string primary = cluster.Coordinator.Members.empty() ? "" : cluster.Coordinator.Members.front();
  std::map<std::uint64_t, distsim::PendingCommit> pending;
  std::map<std::uint64_t, bool> committed;
  std::uint64_t top = 0;
  std::vector<CommitAdvance> out;
  for (std::size_t i = 0; i < view.events.size(); ++i) {
    const SimEvent& e = view.events[i];
    const distsim::EventKind kind = sim.trace[i].Event.Kind;
    std::uint64_t touched = 0;
    if (kind == distsim::EvPromote && e.outcome == Outcome::None) {
      primary = e.node;
    } else if (kind == distsim::EvWriteStart && e.outcome == Outcome::None && e.lsn != 0) {
      pending[e.lsn].DurableOn[primary] = true;
      touched = e.lsn;
    } else if (kind == distsim::EvBarrierAck && e.outcome == Outcome::Delivered && pending.contains(e.lsn)) {
      pending[e.lsn].DurableOn[e.from] = true;
      touched = e.lsn;
    }
    if (touched == 0 || committed[touched]) continue;
    if (!cluster.commitSatisfied(&pending[touched])) continue;
    committed[touched] = true;
    const std::uint64_t before = top;
    while (committed.contains(top + 1) && committed[top + 1]) ++top;
    if (top != before) out.push_back(CommitAdvance{static_cast<int>(i), top});
  }
  return out;
}

// The row of the event after which the first violation was found: the last
// entry with the time, kind and node that "t=%d after %s on %s: ..." names.
int violationRow(const distsim::Simulator& sim) {
  if (sim.Errors.empty()) return -1;
  const std::string& first = sim.Errors.front();
  for (std::size_t i = sim.trace.size(); i-- > 0;) {
    const distsim::TraceEntry& t = sim.trace[i];
    const std::string prefix =
        "t=" + std::to_string(t.Event.Time) + " after " + distsim::String(t.Event.Kind) + " on " + t.Event.NodeID + ": ";
    if (first.starts_with(prefix)) return static_cast<int>(i);
  }
  return -1;
}

// How many writes above the committed LSN a step's state lists: enough to see
// a hole in the committed run, few enough that the page stays linear in the
// number of steps.
constexpr std::size_t kAboveShown = 12;

ClusterState stateOf(const distsim::Cluster& c) {
  ClusterState s;
  s.epoch = c.Coordinator.Epoch;
  s.primary = c.Coordinator.PrimaryID;
  s.committedLSN = c.Coordinator.CommittedLSN;
  s.inFlight = static_cast<int>(c.Queue.size());
  for (const std::string& id : c.Coordinator.Members) {
    const distsim::NodeModel* n = c.findNode(id);
    if (n == nullptr) continue;
    s.nodes.push_back(NodeState{id, n->Role.String(), n->Epoch, n->Running, n->Storage.ReceivedLSN,
                                n->Storage.FlushedLSN});
  }
  for (auto it = c.Pending.upper_bound(s.committedLSN); it != c.Pending.end(); ++it) {
    ++s.aboveCount;
    if (s.above.size() < kAboveShown) s.above.push_back(PendingState{it->first, it->second.Committed});
  }
  std::vector<std::string> ids = c.Coordinator.Members;
  std::sort(ids.begin(), ids.end());
  for (const std::string& from : ids) {
    const auto links = c.Links.find(from);
    for (const std::string& to : ids) {
      if (from == to) continue;
      const bool up = links != c.Links.end() && links->second.contains(to) && links->second.at(to);
      if (!up) s.cut.push_back(LinkEnd{from, to});
    }
  }
  return s;
}

}  // namespace

SimulatorView SimulatorViewFromRun(const distsim::Simulator& sim) {
  SimulatorView view;
  Lanes lanes;
  for (const std::string& id : sim.Cluster->Coordinator.Members) lanes.Node(id);
  view.events.reserve(sim.trace.size());
  for (const distsim::TraceEntry& entry : sim.trace) view.events.push_back(viewEvent(entry, lanes));
  // Lock lanes were made as they came; put them after every node lane.
  std::vector<int> index;
  view.lanes = lanes.Ordered(index);
  for (SimEvent& e : view.events) e.lane = index[static_cast<std::size_t>(e.lane)];
  view.violationEvent = violationRow(sim);
  view.violation = sim.ErrorString();
  CompleteSimulatorView(view);
  view.commits = commitsOf(sim, view);
  const std::uint64_t shown = view.commits.empty() ? 0 : view.commits.back().lsn;
  if (shown != sim.Cluster->Coordinator.CommittedLSN) {
    view.facts.push_back(base::Sprintf("the committed LSN drawn ends at %d, the coordinator's is %d", shown,
                                       sim.Cluster->Coordinator.CommittedLSN));
  }
  return view;
}

std::pair<ExplorerView, base::Error> ExplorerViewFromRandomRun(const distsim::RandomResult& result,
                                                               const base::Error& runError) {
  base::Rand rng(result.Seed);
  distsim::RandDraws draws(rng);
  return ExplorerViewFromRandomRun(result, runError, draws);
}

std::pair<ExplorerView, base::Error> ExplorerViewFromRandomRun(const distsim::RandomResult& result,
                                                               const base::Error& runError,
                                                               distsim::RandomDraws& draws) {
  ExplorerView view;
  // The explorer's own recipe: this cluster, one step at a time, the
  // invariants after each.
  const std::unique_ptr<distsim::Cluster> cluster =
      distsim::NewCluster(distsim::CommitMode::SyncQuorum, "p", {"r1", "r2"});
  view.initial = stateOf(*cluster);
  base::Error found;
  const int steps = static_cast<int>(result.Steps.size());
  for (int i = 0; i < steps && !found; ++i) {
    auto [step, err] = distsim::runRandomStep(*cluster, draws, i);
    const distsim::RandomStep& want = result.Steps[static_cast<std::size_t>(i)];
    if (step.Event != want.Event || step.Detail != want.Detail) {
      return {std::move(view),
              base::Errorf("runview: replay of seed %d differs from the run at step %d: %s %s, the run has %s %s",
                           result.Seed, i, step.Event, step.Detail, want.Event, want.Detail)};
    }
    if (!err) err = distsim::assertClusterInvariants(*cluster);
    if (err) {
      found = err;
      view.failingStep = i;
    }
    view.steps.push_back(ExplorerStep{i, step.Event.String(), step.Detail, stateOf(*cluster)});
  }
  if (static_cast<int>(view.steps.size()) != steps) {
    return {std::move(view), base::Errorf("runview: replay of seed %d differs from the run at step %d: it failed "
                                          "there, the run went on to %d steps",
                                          result.Seed, view.failingStep, steps)};
  }
  view.error = runError ? runError.Message() : (found ? found.Message() : "");
  return {std::move(view), base::Error()};
}

}  // namespace runview
