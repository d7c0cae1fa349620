#include "explore/coverage.h"

#include <algorithm>
#include <set>


#include "base/format.h"
#include "distsim/explorer.h"
#include "distsim/fingerprint.h"
#include "distsim/progress.h"
#include "distsim/simulator.h"
#include "explore/run.h"
#include "runview/coverage_page.h"

namespace explore {
namespace {

// Whether some node's log lacks an LSN between its base and its received LSN.
bool anyHole(const distsim::Cluster& c) {
  for (const auto& [id, n] : c.Nodes) {
    const distsim::Storage& s = n.Storage;
    const std::uint64_t base = s.BaseSnapshot ? s.BaseSnapshot->LSN : 0;
    if (s.ReceivedLSN <= base) continue;
    std::uint64_t held = 0;
    for (const distsim::Write& w : s.WAL) held += w.LSN > base && w.LSN <= s.ReceivedLSN ? 1 : 0;
    if (held < s.ReceivedLSN - base) return true;
  }
  return false;
}

std::string roleOf(const distsim::Cluster& c, const std::string& id) {
  const distsim::NodeModel* n = id.empty() ? nullptr : c.findNode(id);
  if (n == nullptr) return "none";
  return n->Running ? n->Role.String() : "down";
}

// The node an explorer step acted on, if any.
std::string nodeOf(const distsim::RandomStep& s, const distsim::Cluster& after) {
  using distsim::RandomEvent;
  if (!s.Subject.empty()) return s.Subject;
  if (s.Event == RandomEvent::StopNode || s.Event == RandomEvent::StartNode) return s.Detail;
  if (s.Event == RandomEvent::Disconnect || s.Event == RandomEvent::Reconnect) return s.Detail.substr(0, s.Detail.find("->"));
  if (s.Event == RandomEvent::CommitWrite || s.Event == RandomEvent::TakeSnapshot) return after.Coordinator.PrimaryID;
  return "";
}

// Counts a write delivered on from -> to below the highest LSN that link has
// delivered.
void noteDelivery(std::map<std::string, std::uint64_t>& highest, const std::string& from, const std::string& to,
                  std::uint64_t lsn, std::int64_t& reorderings) {
  std::uint64_t& top = highest[from + "->" + to];
  if (lsn < top) {
    ++reorderings;
  } else {
    top = lsn;
  }
}

void coverSimulator(const Workload& w, const Knobs& k, std::int64_t seed, RunCoverage& c) {
  distsim::SimulatorRun run = distsim::PrepareSimWorkload(*w.Sim, seed, k.Sim);
  // The run as the sweep ran it: under the knobs' variants, its checks, and
  // the progress check's quiet period after it.
  run.cluster->Variants = k.Rules.Variants;
  for (const distsim::CheckRow* check : w.Checks) run.sim->AddCheck(*check);
  std::string primary = run.cluster->Coordinator.PrimaryID;
  // The same events as Run, one at a time, so that each state is seen.
  while (run.sim->Step()) {
    c.States.push_back(distsim::Fingerprint(*run.cluster));
    if (anyHole(*run.cluster)) ++c.Holes;
  }
  // The quiet period runs as one phase: the state it ends in is seen, and
  // its events are in the trace read below.
  if (k.Rules.CheckProgress) {
    distsim::RunQuietPhase(*run.sim);
    c.States.push_back(distsim::Fingerprint(*run.cluster));
    if (anyHole(*run.cluster)) ++c.Holes;
  }
  // The rest is in the trace; roles follow its crashes, restarts and
  // promotions as they happened.
  std::set<std::string> down;
  std::map<std::string, std::uint64_t> highest;
  bool first = true;
  std::uint64_t lastTime = 0;
  const std::vector<std::string>& members = run.cluster->Coordinator.Members;
  run.sim->trace.ForEachRecord([&](const distsim::Trace::View& v) {
    const distsim::NoteKind note = v.Record().Note;
    if (note == distsim::NoteKind::Crash) down.insert(v.Node());
    if (note == distsim::NoteKind::Restart) down.erase(v.Node());
    if (note == distsim::NoteKind::Promote) {
      primary = v.PromoteID();
      ++c.Promotions;
    }
    // A promotion acts on the node it promotes.
    const std::string& node = v.Kind() == distsim::EvPromote ? v.PromoteID() : v.Node();
    const bool member = std::find(members.begin(), members.end(), node) != members.end();
    const std::string role = !member ? "none" : down.count(node) ? "down" : node == primary ? "primary" : "replica";
    ++c.RoleEvents[role + " " + distsim::String(v.Kind())];
    if (v.Outcome() == distsim::Outcome::Fenced) ++c.Fences[std::string(distsim::FenceText(v.Fence()))];
    if (v.Outcome() == distsim::Outcome::CutOff) ++c.Fences["dropped"];
    if (v.Kind() == distsim::EvShipDeliver && v.Outcome() == distsim::Outcome::Delivered) {
      noteDelivery(highest, v.From(), node, v.WriteLSN(), c.Reorderings);
    }
    if (!first && v.Time() == lastTime) ++c.Ties;
    first = false;
    lastTime = v.Time();
  });
}

std::string counts(const std::map<std::string, std::int64_t>& m) {
  if (m.empty()) return "none";
  std::string out;
  for (const auto& [name, n] : m) out += base::Sprintf("%s%s %d", out.empty() ? "" : ", ", name, n);
  return out;
}

}  // namespace

RunCoverage CoverRun(const Workload& w, const Knobs& k, std::int64_t seed) {
  RunCoverage c;
  if (w.Sim != nullptr) {
    coverSimulator(w, k, seed, c);
  } else {
    ExplorerCoverage watch;
    RecordExplorer(seed, k.Steps, &watch, k.Rules);
    return watch.Take();
  }
  std::sort(c.States.begin(), c.States.end());
  c.States.erase(std::unique(c.States.begin(), c.States.end()), c.States.end());
  return c;
}

void ExplorerCoverage::OnStep(const distsim::StepReport& r) {
  c_.States.push_back(distsim::Fingerprint(r.After));
  ++c_.RoleEvents[roleOf(r.After, nodeOf(r.Step, r.After)) + " " + r.Step.Event.String()];
  for (const distsim::DeliveryResult& d : r.Deliveries) {
    if (!d.Accepted) {
      ++c_.Fences[d.Reason.String()];
    } else if (d.Msg.Kind == distsim::MessageKind::Write) {
      noteDelivery(highest_, d.Msg.From, d.Msg.To, d.Msg.Write.LSN, c_.Reorderings);
    }
  }
  if (r.Step.Event == distsim::RandomEvent::Promote && !r.Err && !r.Step.Subject.empty()) ++c_.Promotions;
  if (anyHole(r.After)) ++c_.Holes;
}

RunCoverage ExplorerCoverage::Take() {
  RunCoverage c = std::move(c_);
  c_ = RunCoverage{};
  highest_.clear();
  std::sort(c.States.begin(), c.States.end());
  c.States.erase(std::unique(c.States.begin(), c.States.end()), c.States.end());
  return c;
}

CoverageAdded Coverage::Add(const RunCoverage& r) {
  CoverageAdded added;
  ++runs_;
  const std::size_t before = states_.size();
  states_.insert(r.States.begin(), r.States.end());
  added.States = static_cast<std::int64_t>(states_.size() - before);
  curve_.emplace_back(runs_, static_cast<std::int64_t>(states_.size()));
  for (const auto& [name, n] : r.RoleEvents) {
    auto [it, fresh] = totals_.RoleEvents.try_emplace(name, 0);
    it->second += n;
    added.Keys += fresh ? 1 : 0;
  }
  for (const auto& [name, n] : r.Fences) {
    auto [it, fresh] = totals_.Fences.try_emplace(name, 0);
    it->second += n;
    added.Keys += fresh ? 1 : 0;
  }
  totals_.Promotions += r.Promotions;
  totals_.Reorderings += r.Reorderings;
  totals_.Holes += r.Holes;
  totals_.Ties += r.Ties;
  return added;
}

std::string Coverage::Report() const {
  // How much the last tenth of the runs still added: near 0 when the
  // sweep has saturated what these knobs reach.
  std::int64_t lastTenth = 0;
  if (!curve_.empty()) {
    const std::size_t from = curve_.size() - (curve_.size() + 9) / 10;
    lastTenth = curve_.back().second - (from == 0 ? 0 : curve_[from - 1].second);
  }
  std::string out = base::Sprintf("coverage: %d runs reached %d distinct cluster states (%d of them in the last tenth "
                                  "of the runs)\n",
                                  runs_, states_.size(), lastTenth);
  out += "  role x event: " + counts(totals_.RoleEvents) + "\n";
  out += "  fences: " + counts(totals_.Fences) + "\n";
  out += base::Sprintf("  promotions %d, reorderings %d, holes %d, ties %d\n", totals_.Promotions,
                       totals_.Reorderings, totals_.Holes, totals_.Ties);
  return out;
}

std::string Coverage::Page(const std::string& title) const {
  runview::CoverageView v;
  v.title = title;
  v.runs = runs_;
  v.distinctStates = DistinctStates();
  v.roleEvents = totals_.RoleEvents;
  v.fences = totals_.Fences;
  v.promotions = totals_.Promotions;
  v.reorderings = totals_.Reorderings;
  v.holes = totals_.Holes;
  v.ties = totals_.Ties;
  v.curve = curve_;
  return runview::RenderCoverageHtml(v);
}

}  // namespace explore
