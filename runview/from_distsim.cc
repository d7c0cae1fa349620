// The adapters: they read the models' records field by field.
#include "runview/from_distsim.h"

#include "distsim/explain.h"
#include "distsim/progress.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace runview {
namespace {

using distsim::EventKind;

// What the page calls an outcome. A message fenced at its receiver shows as
// dropped, as one dropped on a cut link does: it died where it arrived.
Outcome outcomeOf(distsim::Outcome o) {
  switch (o) {
    case distsim::Outcome::Delivered:
      return Outcome::Delivered;
    case distsim::Outcome::CutOff:
    case distsim::Outcome::Fenced:
      return Outcome::Dropped;
    case distsim::Outcome::Rejected:
      return Outcome::Rejected;
    case distsim::Outcome::Waiting:
      return Outcome::Waiting;
    case distsim::Outcome::Blocked:
      return Outcome::Blocked;
    case distsim::Outcome::None:
    case distsim::Outcome::Ignored:
      return Outcome::None;
  }
  return Outcome::None;
}

bool isLock(EventKind k) { return k == distsim::EvLockAcquire || k == distsim::EvLockRelease; }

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

SimEvent viewEvent(const distsim::Trace::View& r, Lanes& lanes) {
  const EventKind kind = r.Kind();
  SimEvent v;
  v.time = r.Time();
  v.kind = distsim::String(kind);
  // The node an event happened at: a promotion names its node in the
  // payload, and a write runs on whoever was primary when it ran, which the
  // node it was queued under need not be any more.
  v.node = kind == distsim::EvPromote ? r.PromoteID() : r.Node();
  v.lane = isLock(kind) ? lanes.Lock(r.Lock()) : lanes.Node(kind == distsim::EvPromote ? v.node : r.Where());
  v.from = r.From();
  v.to = r.To();
  if (!v.from.empty() && !isLock(kind)) lanes.Node(v.from);
  if (!v.to.empty() && !isLock(kind)) lanes.Node(v.to);
  v.lsn = r.WriteLSN();
  v.block = r.Block();
  v.lock = r.Lock();
  v.thread = r.Thread();
  v.note = r.Note();
  v.outcome = outcomeOf(r.Outcome());
  v.dueTime = r.DueTime();
  return v;
}

// The committed LSN as it rose: every record keeps the coordinator's
// committed LSN once its event had run.
std::vector<CommitAdvance> commitsOf(const distsim::Trace& trace) {
  std::vector<CommitAdvance> out;
  std::uint64_t top = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::uint64_t committed = trace.Record(i).Committed;
    if (committed == top) continue;
    top = committed;
    out.push_back(CommitAdvance{static_cast<int>(i), top});
  }
  return out;
}

// The row of the event after which the first violation was found: its last
// printed record (an event whose records are all silent has none).
int violationRow(const distsim::Simulator& sim) {
  if (sim.Violations.empty()) return -1;
  return static_cast<int>(sim.trace.LastLineOf(sim.Violations.front().EventID));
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
                                n->Storage.FlushedLSN, distsim::HeldLSNs(n->Storage),
                                !distsim::Holes(n->Storage).empty()});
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

// The message key of an arrival event: its kind, LSN, sender and receiver.
bool arrivalOf(EventKind kind, MessageKind& out) {
  switch (kind) {
    case distsim::EvShipDeliver:
      out = MessageKind::Ship;
      return true;
    case distsim::EvBarrierDeliver:
      out = MessageKind::Barrier;
      return true;
    case distsim::EvBarrierAck:
      out = MessageKind::Ack;
      return true;
    default:
      return false;
  }
}

// What became of the messages no printed event shows arriving: those fenced
// without a note, and those still queued at the end.
void messageFates(const distsim::Simulator& sim, SimulatorView& view) {
  view.fatesKnown = true;
  for (std::size_t i = 0; i < sim.trace.SilentCount(); ++i) {
    const distsim::Trace::View r = sim.trace.SilentAt(i);
    MessageKind kind;
    if (r.Outcome() != distsim::Outcome::Fenced || !arrivalOf(r.Kind(), kind)) continue;
    view.fenced.push_back(MessageFate{kind, r.WriteLSN(), r.From(), r.Node(),
                                      static_cast<int>(sim.trace.SilentPosition(i))});
  }
  for (const distsim::SimEvent& e : sim.Queued()) {
    MessageKind kind;
    if (!arrivalOf(e.Kind, kind)) continue;
    const std::uint64_t lsn = e.Kind == distsim::EvShipDeliver ? e.LSN : e.TargetLSN;
    view.inFlight.push_back(MessageFate{kind, lsn, sim.names->Name(e.From), sim.names->Name(e.Node), -1});
  }
}

// "2:1 5:3": blocks and values in block order.
std::string blocksText(const distsim::BlockState& state) {
  std::string out;
  for (const auto& [block, value] : state) out += base::Sprintf("%s%d:%d", out.empty() ? "" : " ", block, value);
  return out;
}

FinalState finalState(const distsim::Cluster& c) {
  FinalState f;
  f.known = true;
  const distsim::Coordinator& co = c.Coordinator;
  f.committedLSN = co.CommittedLSN;
  f.primary = co.PrimaryID;
  f.epoch = co.Epoch;
  f.writes = c.Reference.writes.size();
  const distsim::BlockState want = c.Reference.StateAt(co.CommittedLSN);
  f.reference = blocksText(want);
  for (const auto& [id, n] : c.Nodes) {
    FinalNode fn;
    fn.id = id;
    fn.role = n.Role.String();
    fn.running = n.Running;
    fn.receivedLSN = n.Storage.ReceivedLSN;
    fn.flushedLSN = n.Storage.FlushedLSN;
    fn.held = distsim::HeldLSNs(n.Storage);
    fn.lacks = distsim::Holes(n.Storage);
    const distsim::BlockState got = n.Storage.StateAt(co.CommittedLSN);
    fn.data = blocksText(got);
    // Every block either side names, compared: a missing block reads as 0.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> both;  // block -> (got, want)
    for (const auto& [b, v] : got) both[b].first = v;
    for (const auto& [b, v] : want) both[b].second = v;
    for (const auto& [b, gw] : both) {
      if (gw.first != gw.second) fn.differs.push_back(base::Sprintf("block %d: %d, want %d", b, gw.first, gw.second));
    }
    f.nodes.push_back(std::move(fn));
  }
  return f;
}

// The holes of each node's log over the run. A simulator's logs only grow
// (an entry arrives by a delivered ship, or by the write the node accepted
// as primary; nothing takes one out), so each LSN a log holds at the end
// arrived at one row, and the log at any row is what had arrived by then.
std::vector<HoleSpan> holeSpans(const distsim::Cluster& c, const SimulatorView& view) {
  std::vector<HoleSpan> out;
  std::map<std::uint64_t, int> written;                   // LSN -> row of the write that created it
  std::map<std::pair<int, std::uint64_t>, int> delivered;  // (lane, LSN) -> row of its first delivery
  for (std::size_t i = 0; i < view.events.size(); ++i) {
    const SimEvent& e = view.events[i];
    if (e.kind == "WriteStart" && e.lsn != 0) written.emplace(e.lsn, static_cast<int>(i));
    if (e.kind == "ShipDeliver" && e.outcome == Outcome::Delivered) {
      delivered.emplace(std::pair{e.lane, e.lsn}, static_cast<int>(i));
    }
  }
  for (std::size_t lane = 0; lane < view.lanes.size(); ++lane) {
    const Lane& l = view.lanes[lane];
    auto node = c.Nodes.find(l.name);
    if (l.kind != LaneKind::Node || node == c.Nodes.end() || node->second.Storage.BaseSnapshot) continue;
    // Row -> LSNs arriving there.
    std::map<int, std::vector<std::uint64_t>> arrivals;
    for (const distsim::Write& w : node->second.Storage.WAL) {
      int row = -1;
      if (auto it = delivered.find(std::pair{static_cast<int>(lane), w.LSN}); it != delivered.end()) row = it->second;
      if (auto it = written.find(w.LSN); row < 0 && it != written.end()) row = it->second;
      if (row >= 0) arrivals[row].push_back(w.LSN);
    }
    std::uint64_t top = 0;            // the received mark
    std::set<std::uint64_t> missing;  // LSNs below it not yet arrived
    bool open = false;                // a span is open
    for (const auto& [row, lsns] : arrivals) {
      const std::set<std::uint64_t> before = missing;
      for (std::uint64_t lsn : lsns) {
        for (std::uint64_t m = top + 1; m < lsn; ++m) missing.insert(m);
        top = std::max(top, lsn);
        missing.erase(lsn);
      }
      if (missing == before) continue;
      if (open) out.back().to = row;
      open = !missing.empty();
      if (!open) continue;
      // A long gap is named by its first few LSNs.
      constexpr std::size_t kNamed = 8;
      std::string lacks;
      std::size_t named = 0;
      for (auto it = missing.begin(); it != missing.end() && named < kNamed; ++it, ++named) {
        lacks += (lacks.empty() ? "" : ", ") + std::to_string(*it);
      }
      if (missing.size() > kNamed) lacks += base::Sprintf(" and %d more", missing.size() - kNamed);
      out.push_back(HoleSpan{static_cast<int>(lane), row, -1, lacks});
    }
  }
  return out;
}

}  // namespace

SimulatorView SimulatorViewFromRun(const distsim::Simulator& sim) {
  SimulatorView view;
  Lanes lanes;
  for (const std::string& id : sim.Cluster->Coordinator.Members) lanes.Node(id);
  view.events.reserve(sim.trace.size());
  for (const distsim::Trace::View r : sim.trace.Views()) view.events.push_back(viewEvent(r, lanes));
  // Lock lanes were made as they came; put them after every node lane.
  std::vector<int> index;
  view.lanes = lanes.Ordered(index);
  for (SimEvent& e : view.events) e.lane = index[static_cast<std::size_t>(e.lane)];
  view.violationEvent = violationRow(sim);
  view.violation = sim.ErrorString();
  if (!sim.Violations.empty()) {
    const distsim::Explanation why = distsim::ExplainSimulator(sim.Violations.front(), sim);
    view.why = why.Line();
    for (const distsim::Cause& c : why.Causes) view.causes.push_back(CauseRow{c.Row, c.Text});
  }
  for (const auto& [id, n] : sim.Cluster->Nodes) {
    view.logs.push_back(distsim::LogLine(id, n.Storage));
    if (!distsim::Holes(n.Storage).empty()) view.holes.push_back(id);
  }
  view.final = finalState(*sim.Cluster);
  view.holeSpans = holeSpans(*sim.Cluster, view);
  messageFates(sim, view);
  CompleteSimulatorView(view);
  view.commits = commitsOf(sim.trace);
  const std::uint64_t shown = view.commits.empty() ? 0 : view.commits.back().lsn;
  if (shown != sim.Cluster->Coordinator.CommittedLSN) {
    // Scenario code moved the committed LSN outside any event.
    view.facts.push_back(base::Sprintf("the committed LSN drawn ends at %d, the coordinator's is %d", shown,
                                       sim.Cluster->Coordinator.CommittedLSN));
  }
  return view;
}

ExplorerViewRecorder::ExplorerViewRecorder() { view_.initial = stateOf(*distsim::NewExplorerCluster()); }

void ExplorerViewRecorder::OnStep(const distsim::StepReport& r) {
  ExplorerStep step{r.Step.Step, r.Step.Event.String(), r.Step.Detail, stateOf(r.After), {}};
  for (const distsim::DeliveryResult& d : r.Deliveries) step.deliveries.push_back(distsim::DeliveryLine(d));
  view_.steps.push_back(std::move(step));
  deliveries_ = r.After.Deliveries.size();
}

ExplorerView ExplorerViewRecorder::Finish(const distsim::RandomResult& result, const base::Error& runError) {
  ExplorerView view = std::move(view_);
  view_ = ExplorerView{};
  const std::size_t seen = std::exchange(deliveries_, 0);
  if (result.Quieted) {
    // Whatever the cluster did after the last step, it did in the quiet
    // period: its delivery attempts are the ones no step reported.
    view.quieted = true;
    view.quiet.detail = base::Sprintf("links healed, stopped nodes started, up to %d ticks with catch-ups",
                                      distsim::kQuietTicks);
    view.quiet.after = stateOf(*result.Cluster);
    const std::vector<distsim::DeliveryResult>& all = result.Cluster->Deliveries;
    for (std::size_t i = seen; i < all.size(); ++i) view.quiet.deliveries.push_back(distsim::DeliveryLine(all[i]));
    view.quietFailed = runError && result.Violated.has_value();
  }
  const bool failedAtAStep = result.StepFailed || (result.Violated.has_value() &&
                                                   result.Violated->Index < static_cast<std::int64_t>(view.steps.size()));
  if (runError && failedAtAStep && !view.quietFailed && !view.steps.empty()) {
    view.failingStep = static_cast<int>(view.steps.size()) - 1;
  }
  view.error = runError ? runError.Message() : "";
  if (result.Violated) {
    const distsim::Explanation why = distsim::ExplainExplorer(*result.Violated, result);
    view.why = why.Line();
    for (const distsim::Cause& c : why.Causes) view.causes.push_back(c.Text);
  } else if (result.Refusal) {
    view.why = result.Refusal->Text();
  }
  return view;
}

RecordedWalk RecordExplorerWalk(std::int64_t seed, int steps, distsim::RandomDraws& draws,
                                const distsim::RunRules& rules) {
  ExplorerViewRecorder recorder;
  auto [result, err] = distsim::RunExplorerFromDraws(seed, steps, draws, &recorder, rules);
  ExplorerView view = recorder.Finish(*result, err);
  return {std::move(result), err, std::move(view)};
}

}  // namespace runview
