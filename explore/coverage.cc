#include "explore/coverage.h"

#include <algorithm>
#include <bit>
#include <cmath>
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

void coverTrace(const distsim::SimulatorRun& run, std::string primary, RunCoverage& c) {
  // Roles follow the trace's crashes, restarts and promotions as they
  // happened.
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

void sortStates(RunCoverage& c) {
  std::sort(c.States.begin(), c.States.end());
  c.States.erase(std::unique(c.States.begin(), c.States.end()), c.States.end());
}

// A well-mixed 64-bit value of a fingerprint (splitmix64's finaliser): the
// sketch reads its top bits and its trailing zeros.
std::uint64_t mix(std::uint64_t v) {
  v ^= v >> 30;
  v *= 0xbf58476d1ce4e5b9ULL;
  v ^= v >> 27;
  v *= 0x94d049bb133111ebULL;
  v ^= v >> 31;
  return v;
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
  RunSeed(w, k, seed, false, &c);
  return c;
}

distsim::SimulatorRun CoverSimulator(const Workload& w, const Knobs& k, std::int64_t seed, RunCoverage& c) {
  c = RunCoverage{};
  distsim::SimulatorRun run = distsim::PrepareSimWorkload(*w.Sim, seed, k.Sim);
  // The run as RunSimulator runs it: under the knobs' variants, the row's
  // checks, and the progress check's quiet period after it.
  run.cluster->Variants = k.Rules.Variants;
  for (const distsim::CheckRow* check : w.Checks) run.sim->AddCheck(*check);
  const std::string primary = run.cluster->Coordinator.PrimaryID;
  // The same events as Simulator::Run, one at a time, so that each state is
  // seen.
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
  coverTrace(run, primary, c);
  sortStates(c);
  return run;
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
  sortStates(c);
  return c;
}

StateSketch::StateSketch() : registers_(std::size_t{1} << kBits, 0), zeros_(std::int64_t{1} << kBits) {
  sum_ = static_cast<std::uint64_t>(zeros_) << kScale;
}

bool StateSketch::Add(std::uint64_t v) {
  const std::uint64_t h = mix(v);
  const std::size_t at = h >> (64 - kBits);
  // The register's candidate: the position of the first 1 bit after the
  // index bits, 1-based (64 - kBits + 1 when they are all 0).
  const std::uint64_t rest = h << kBits;
  const int rank = rest == 0 ? 64 - kBits + 1 : std::countl_zero(rest) + 1;
  std::uint8_t& r = registers_[at];
  if (rank <= r) return false;
  const auto part = [](int x) { return x > kScale ? std::uint64_t{0} : std::uint64_t{1} << (kScale - x); };
  if (r == 0) --zeros_;
  sum_ = sum_ - part(r) + part(rank);
  r = static_cast<std::uint8_t>(rank);
  return true;
}

std::int64_t StateSketch::Estimate() const {
  const double m = static_cast<double>(std::size_t{1} << kBits);
  const double alpha = 0.7213 / (1 + 1.079 / m);
  const double sum = static_cast<double>(sum_) / static_cast<double>(std::uint64_t{1} << kScale);
  double e = alpha * m * m / sum;
  // Few values: count the empty registers instead (linear counting).
  if (e <= 2.5 * m && zeros_ > 0) e = m * std::log(m / static_cast<double>(zeros_));
  return std::llround(e);
}

Coverage::Coverage(std::int64_t exactStates) : exactStates_(exactStates) {}

bool Coverage::insertExact(std::uint64_t fp) {
  if (fp == 0) {
    if (zeroSeen_) return false;
    zeroSeen_ = true;
    return true;
  }
  // At its bound the table takes one state more without growing (still
  // half empty): that state ends the exact count.
  const bool full = exactStates_ > 0 && distinct_ >= exactStates_;
  if (table_.empty() || (static_cast<std::size_t>(distinct_ + 1) * 2 > table_.size() && !full)) {
    std::vector<std::uint64_t> bigger(table_.empty() ? 1024 : table_.size() * 2, 0);
    const std::size_t mask = bigger.size() - 1;
    for (const std::uint64_t k : table_) {
      if (k == 0) continue;
      std::size_t i = mix(k) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = k;
    }
    table_.swap(bigger);
  }
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = mix(fp) & mask;; i = (i + 1) & mask) {
    if (table_[i] == fp) return false;
    if (table_[i] == 0) {
      table_[i] = fp;
      return true;
    }
  }
}

CoverageAdded Coverage::Add(const RunCoverage& r) {
  CoverageAdded added;
  ++runs_;
  const std::int64_t before = distinct_;
  for (const std::uint64_t fp : r.States) {
    // The sketch sees every state from the first, so that its estimate,
    // once it takes over, counts the states the table held too.
    if (exactStates_ > 0) sketch_.Add(fp);
    if (estimated_) continue;
    if (insertExact(fp)) ++distinct_;
    if (exactStates_ > 0 && distinct_ > exactStates_) {
      estimated_ = true;
      table_ = {};
    }
  }
  // The estimate never goes below what was counted exactly.
  if (estimated_) distinct_ = std::max(distinct_, sketch_.Estimate());
  added.States = distinct_ - before;
  last_ = {runs_, distinct_};
  if (runs_ == mark_) markPoint_ = last_;
  if (runs_ % stride_ == 0) {
    curve_.push_back(last_);
    if (curve_.size() >= kCurvePoints) {
      // Every second point goes: those of runs an odd multiple of stride_.
      stride_ *= 2;
      std::erase_if(curve_, [this](const auto& p) { return p.first % stride_ != 0; });
    }
  }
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

void Coverage::Expect(std::int64_t runs) { mark_ = runs - (runs + 9) / 10; }

std::vector<std::pair<std::int64_t, std::int64_t>> Coverage::Curve() const {
  std::vector<std::pair<std::int64_t, std::int64_t>> out = curve_;
  if (runs_ > 0 && (out.empty() || out.back().first != runs_)) out.push_back(last_);
  return out;
}

std::string Coverage::Report() const {
  // How much the last tenth of the runs still added: near 0 when the
  // sweep has saturated what these knobs reach. A thinned curve may lack
  // the point where the last tenth starts: the runs after the last point
  // before it are counted then, and named.
  std::int64_t lastRuns = 0;
  std::int64_t lastAdded = 0;
  if (runs_ > 0) {
    const std::int64_t from = runs_ - (runs_ + 9) / 10;
    std::pair<std::int64_t, std::int64_t> at{0, 0};
    for (const auto& p : curve_) {
      if (p.first > from) break;
      at = p;
    }
    if (markPoint_.first <= from && markPoint_.first > at.first) at = markPoint_;
    lastRuns = runs_ - at.first;
    lastAdded = distinct_ - at.second;
  }
  const std::string last = lastRuns == (runs_ + 9) / 10 ? "in the last tenth of the runs"
                                                         : base::Sprintf("in the last %d runs", lastRuns);
  std::string out;
  if (estimated_) {
    out = base::Sprintf("coverage: %d runs reached about %d distinct cluster states (about %d of them %s)\n", runs_,
                        distinct_, lastAdded, last);
    out += base::Sprintf("  (estimated: past %d distinct states a sweep counts them in a fixed-size sketch, within "
                         "about 0.8%% of the true count 19 times in 20)\n",
                         exactStates_);
  } else {
    out = base::Sprintf("coverage: %d runs reached %d distinct cluster states (%d of them %s)\n", runs_, distinct_,
                        lastAdded, last);
  }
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
  v.estimated = estimated_;
  v.roleEvents = totals_.RoleEvents;
  v.fences = totals_.Fences;
  v.promotions = totals_.Promotions;
  v.reorderings = totals_.Reorderings;
  v.holes = totals_.Holes;
  v.ties = totals_.Ties;
  v.curve = Curve();
  return runview::RenderCoverageHtml(v);
}

}  // namespace explore
