// Every fact an explanation states, checked against the run it explains.
//
// The explanation reads the cluster as the run left it and the run's record
// (the simulator's trace and queue, the explorer's steps, deliveries and
// queue). This test reads the run another way and demands that each fact
// holds: an explorer walk is run again with an observer that keeps every
// node's log after every step and every delivery as it happens, and a
// simulator run's facts are checked against its trace records one by one,
// not against what the explanation derived from them. Over thousands of
// failing runs of every class, no fact may be false.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "distsim/fact.h"
#include "distsim/held.h"
#include "distsim/progress.h"
#include "explore/run.h"
#include "explore/workload.h"

namespace explore {
namespace {

using distsim::Cluster;
using distsim::Fact;
using distsim::FactKind;

// --- What holds in any run, from its final state --------------------------

bool counted(const Cluster& c, std::uint64_t lsn, const std::string& id) {
  const auto p = c.Pending.find(lsn);
  if (p == c.Pending.end()) return false;
  const auto on = p->second.DurableOn.find(id);
  return on != p->second.DurableOn.end() && on->second;
}

bool heldAtEnd(const Cluster& c, const std::string& id, std::uint64_t lsn) {
  const distsim::NodeModel* n = c.findNode(id);
  return n != nullptr && distsim::Holds(n->Storage, lsn);
}

int countedOf(const Cluster& c, std::uint64_t lsn) {
  int n = 0;
  for (const std::string& id : c.Coordinator.Members) n += counted(c, lsn, id) ? 1 : 0;
  return n;
}

int neededOf(const Cluster& c) {
  if (c.Coordinator.Mode == distsim::CommitMode::SyncAll) return static_cast<int>(c.Coordinator.Members.size());
  if (c.Coordinator.Mode == distsim::CommitMode::SyncQuorum)
    return static_cast<int>(c.Coordinator.Members.size()) / 2 + 1;
  return 0;
}

// Whether f holds of the final state; nullopt for kinds that need the
// run's record too.
std::optional<bool> finalFact(const Fact& f, const distsim::Violation& v, const Cluster& c) {
  const auto pending = c.Pending.find(f.LSN);
  const bool isCounted = counted(c, f.LSN, f.Node);
  const bool held = heldAtEnd(c, f.Node, f.LSN);
  const distsim::NodeModel* n = c.findNode(f.Node);
  switch (f.Kind) {
    case FactKind::NodeLacks:
      return !held && f.Node == v.Node && f.Block == v.Block && v.HasExpected && v.Expected == f.LSN &&
             f.Role == (c.Coordinator.Members.front() == f.Node ? "primary" : "promoted");
    case FactKind::NodeShows:
      return f.Node == v.Node && f.Block == v.Block && v.Expected == f.LSN && v.Found == f.Value &&
             v.Got.contains(f.Block) && v.Got.at(f.Block) == f.Value;
    case FactKind::NodeShowsNew:
      return f.Node == v.Node && !v.HasExpected && v.Got.contains(f.Block) && v.Got.at(f.Block) == f.Value;
    case FactKind::Committed:
      return pending != c.Pending.end() && pending->second.Committed && pending->second.CommittedAt == f.Time;
    case FactKind::MarkedAbove: {
      const auto above = c.Pending.find(f.Value);
      return above != c.Pending.end() && above->second.Committed && pending != c.Pending.end() &&
             !pending->second.Committed && f.LSN < f.Value && c.Coordinator.CommittedLSN == f.Value2 &&
             f.LSN == f.Value2 + 1;
    }
    case FactKind::OverCounted:
      return pending != c.Pending.end() && pending->second.Committed &&
             f.Value == static_cast<std::uint64_t>(countedOf(c, f.LSN)) &&
             f.Value2 == static_cast<std::uint64_t>(neededOf(c)) && f.Value < f.Value2;
    case FactKind::Uncommitted:
      return pending != c.Pending.end() && !pending->second.Committed && f.Value == c.Now &&
             f.Value2 == static_cast<std::uint64_t>(countedOf(c, f.LSN)) && f.Count == neededOf(c) &&
             pending->second.Write.Block == f.Block;
    case FactKind::StaysAt:
      return c.Coordinator.CommittedLSN == f.Value && f.Value < f.LSN;
    case FactKind::PrimaryLacks:
      return c.Primary() != nullptr && c.Primary()->ID == f.Node && !held;
    case FactKind::Discarded:
      return pending != c.Pending.end() && pending->second.DiscardedBy == f.Value && !pending->second.Committed &&
             f.Value != 0;
    case FactKind::HoleBelow:
      return n != nullptr && !held && n->Storage.ReceivedLSN == f.Value && n->Storage.FlushedLSN == f.Value2 &&
             f.Value > f.LSN;
    case FactKind::CountsAbove:
      return counted(c, f.Value, f.Node) && !held;
    case FactKind::Counted:
      return isCounted && held;
    case FactKind::CountedLacking:
      return isCounted && !held;
    case FactKind::Lacks:
      return !isCounted && !held;
    case FactKind::Stopped:
      return n != nullptr && !n->Running && !isCounted;
    case FactKind::AtEpoch:
      return n != nullptr && n->Epoch == f.Value && f.Value != c.Coordinator.Epoch && !isCounted;
    default:
      return std::nullopt;
  }
}

// --- The explorer: a walk run again under an observer ---------------------

// Every node's log after every step, every delivery and every step as it
// happened.
class Watch final : public distsim::StepObserver {
 public:
  struct After {
    distsim::RandomStep Step;
    std::map<std::string, distsim::Storage> Logs;
    std::string Primary;
    std::set<std::uint64_t> Pending;
    std::uint64_t Now = 0;
  };
  void OnStep(const distsim::StepReport& r) override {
    After a{r.Step, {}, r.After.Coordinator.PrimaryID, {}, r.After.Now};
    for (const auto& [id, n] : r.After.Nodes) a.Logs.emplace(id, n.Storage);
    for (const auto& [lsn, p] : r.After.Pending) a.Pending.insert(lsn);
    steps.push_back(std::move(a));
    deliveries.insert(deliveries.end(), r.Deliveries.begin(), r.Deliveries.end());
  }
  // The quiet period's deliveries come after the last step.
  void Finish(const Cluster& c) {
    const std::size_t seen = deliveries.size();
    deliveries.insert(deliveries.end(), c.Deliveries.begin() + static_cast<std::ptrdiff_t>(seen), c.Deliveries.end());
  }
  std::vector<After> steps;
  std::vector<distsim::DeliveryResult> deliveries;
};

bool isAck(const distsim::DeliveryResult& d, const std::string& from, std::uint64_t lsn) {
  return d.Msg.Kind == distsim::MessageKind::BarrierAck && d.Msg.From == from && d.Msg.TargetLSN == lsn;
}

// Whether explorer fact f holds of the watched walk.
bool explorerFact(const Fact& f, const distsim::Violation& v, const Cluster& c, const Watch& w) {
  if (const std::optional<bool> at = finalFact(f, v, c)) return *at;
  const bool isCounted = counted(c, f.LSN, f.Node);
  const bool held = heldAtEnd(c, f.Node, f.LSN);
  const auto heldAfter = [&](const Watch::After& a) {
    const auto log = a.Logs.find(f.Node);
    return log != a.Logs.end() && distsim::Holds(log->second, f.LSN);
  };
  // The node was primary at the end of the step that accepted the write.
  const auto wrote = [&] {
    for (const Watch::After& a : w.steps) {
      if (a.Pending.contains(f.LSN)) return a.Primary == f.Node && heldAfter(a);
    }
    return false;
  };
  // The first acknowledgement of the write from the node that arrived.
  const auto firstArrived = [&]() -> std::uint64_t {
    for (const distsim::DeliveryResult& d : w.deliveries) {
      if (isAck(d, f.Node, f.LSN) && d.Accepted) return d.Time;
    }
    return 0;
  };
  const auto queued = [&](distsim::MessageKind kind, std::uint64_t due) {
    for (const auto& q : c.Queue) {
      const distsim::Message& m = q.msg;
      if (m.Kind != kind || q.deliverAt != due) continue;
      if (kind == distsim::MessageKind::BarrierAck && m.From == f.Node && m.TargetLSN == f.LSN) return true;
      if (kind == distsim::MessageKind::Write && m.To == f.Node && m.Write.LSN == f.LSN) return true;
    }
    return false;
  };
  switch (f.Kind) {
    case FactKind::Wrote:
      return isCounted && held && wrote();
    case FactKind::Acked:
      return isCounted && held && firstArrived() == f.Time && f.Time != 0;
    case FactKind::FalseAck:
      return isCounted && !held && firstArrived() == f.Time && f.Time != 0 &&
             std::none_of(w.steps.begin(), w.steps.end(), heldAfter);
    case FactKind::RebuiltWithout: {
      if (!isCounted || held || f.Step < 0 || static_cast<std::size_t>(f.Value) >= w.steps.size()) return false;
      if (f.Time == 0 ? !wrote() : firstArrived() != f.Time) return false;
      // Since it counted (it wrote the write, or its acknowledgement
      // arrived), it was rebuilt at both steps named and at none outside
      // them; it held the write before the first and never after the last.
      // The writer vouched for it from the step that accepted it (the last
      // step to find it newly pending), any other node when it sent its
      // acknowledgement, a tick before that arrived.
      std::size_t acceptStep = 0;
      for (std::size_t i = 0; i < w.steps.size(); ++i) {
        if (w.steps[i].Pending.contains(f.LSN) && (i == 0 || !w.steps[i - 1].Pending.contains(f.LSN))) {
          acceptStep = i;
        }
      }
      const auto after = [&](std::size_t i) { return f.Time == 0 ? i >= acceptStep : w.steps[i].Now + 1 >= f.Time; };
      const std::size_t first = static_cast<std::size_t>(f.Step);
      const std::size_t last = static_cast<std::size_t>(f.Value);
      bool before = false;
      for (std::size_t i = 0; i < w.steps.size(); ++i) {
        const Watch::After& a = w.steps[i];
        const bool rebuild = a.Step.Event == distsim::RandomEvent::Rebuild && a.Step.Subject == f.Node && after(i);
        if ((i == first || i == last) && !rebuild) return false;
        if (rebuild && (i < first || i > last)) return false;
        if (i < first && heldAfter(a)) before = true;
        if (i >= last && heldAfter(a)) return false;
      }
      return before;
    }
    case FactKind::AckFenced: {
      if (isCounted || !held) return false;
      const distsim::DeliveryResult* latest = nullptr;
      for (const distsim::DeliveryResult& d : w.deliveries) {
        if (isAck(d, f.Node, f.LSN)) latest = &d;
      }
      return latest != nullptr && !latest->Accepted && latest->Time == f.Time && latest->Reason.String() == f.Reason;
    }
    case FactKind::AckInFlight:
      return !isCounted && held && queued(distsim::MessageKind::BarrierAck, f.Time);
    case FactKind::NeverAcked:
      return !isCounted && held &&
             std::none_of(w.deliveries.begin(), w.deliveries.end(),
                          [&](const distsim::DeliveryResult& d) { return isAck(d, f.Node, f.LSN); }) &&
             std::none_of(c.Queue.begin(), c.Queue.end(), [&](const auto& q) {
               return q.msg.Kind == distsim::MessageKind::BarrierAck && q.msg.From == f.Node &&
                      q.msg.TargetLSN == f.LSN;
             });
    case FactKind::EntryInFlight:
      return !held && queued(distsim::MessageKind::Write, f.Time);
    default:
      return false;  // a kind the explorer never states
  }
}

// --- The simulator: facts against the trace records -----------------------

bool simulatorFact(const Fact& f, const distsim::Violation& v, const distsim::Simulator& sim) {
  const Cluster& c = *sim.Cluster;
  if (const std::optional<bool> at = finalFact(f, v, c)) return *at;
  const bool isCounted = counted(c, f.LSN, f.Node);
  const bool held = heldAtEnd(c, f.Node, f.LSN);
  std::vector<distsim::Trace::View> recs;
  for (const distsim::Trace::View r : sim.trace.Views()) recs.push_back(r);
  const auto ackOf = [&](const distsim::Trace::View& r) {
    return r.Kind() == distsim::EvBarrierAck && r.From() == f.Node && r.TargetLSN() == f.LSN;
  };
  const auto firstArrived = [&]() -> std::uint64_t {
    for (const distsim::Trace::View& r : recs) {
      if (ackOf(r) && r.Outcome() == distsim::Outcome::Delivered) return r.Time();
    }
    return 0;
  };
  // The log only grows: a node held the write once an entry of it arrived
  // or it wrote it.
  const auto everHeld = [&] {
    return std::any_of(recs.begin(), recs.end(), [&](const distsim::Trace::View& r) {
      return r.Node() == f.Node && r.WriteLSN() == f.LSN &&
             ((r.Kind() == distsim::EvShipDeliver && r.Outcome() == distsim::Outcome::Delivered) ||
              (r.Kind() == distsim::EvWriteStart && r.Record().Note == distsim::NoteKind::Write));
    });
  };
  const auto queuedAt = [&](distsim::EventKind kind, std::uint64_t due) {
    for (const distsim::SimEvent& e : sim.Queued()) {
      if (e.Kind != kind || e.Time != due) continue;
      if (kind == distsim::EvBarrierAck && sim.names->Name(e.From) == f.Node && e.TargetLSN == f.LSN) return true;
      if (kind == distsim::EvShipDeliver && sim.names->Name(e.Node) == f.Node && e.LSN == f.LSN) return true;
    }
    return false;
  };
  switch (f.Kind) {
    case FactKind::Wrote:
      return isCounted && held && std::any_of(recs.begin(), recs.end(), [&](const distsim::Trace::View& r) {
               return r.Kind() == distsim::EvWriteStart && r.Record().Note == distsim::NoteKind::Write &&
                      r.Node() == f.Node && r.WriteLSN() == f.LSN;
             });
    case FactKind::Acked:
      return isCounted && held && f.Time != 0 && firstArrived() == f.Time;
    case FactKind::FalseAck:
      return isCounted && !held && f.Time != 0 && firstArrived() == f.Time && !everHeld();
    case FactKind::AckFenced: {
      if (isCounted || !held) return false;
      const distsim::Trace::View* latest = nullptr;
      for (const distsim::Trace::View& r : recs) {
        if (ackOf(r) && !r.Silent()) latest = &r;
      }
      return latest != nullptr && latest->Outcome() == distsim::Outcome::Fenced && latest->Time() == f.Time &&
             distsim::FenceText(latest->Fence()) == f.Reason;
    }
    case FactKind::AckLost: {
      if (isCounted || !held || f.Event < 0 || static_cast<std::size_t>(f.Event) >= sim.trace.size()) return false;
      // The printed row is the crash of the node named, and an fsync of the
      // write on f.Node at f.Time sent its acknowledgement there before it,
      // which never arrived.
      int row = 0;
      bool sent = false;
      for (const distsim::Trace::View& r : recs) {
        if (r.Silent()) continue;
        if (row == f.Event) {
          return sent && r.Kind() == distsim::EvNodeCrash && r.Node() == f.Other &&
                 std::none_of(recs.begin(), recs.end(), ackOf);
        }
        if (r.Kind() == distsim::EvBarrierFsync && r.Node() == f.Node && r.TargetLSN() == f.LSN &&
            r.From() == f.Other && r.Time() == f.Time) {
          sent = true;
        }
        ++row;
      }
      return false;
    }
    case FactKind::AckInFlight:
      return !isCounted && held && queuedAt(distsim::EvBarrierAck, f.Time);
    case FactKind::NeverAcked:
      return !isCounted && held && std::none_of(recs.begin(), recs.end(), [&](const distsim::Trace::View& r) {
        return ackOf(r) || (r.Kind() == distsim::EvBarrierFsync && r.Node() == f.Node && r.TargetLSN() == f.LSN &&
                            r.Outcome() != distsim::Outcome::Fenced);
      });
    case FactKind::EntryInFlight:
      return !held && queuedAt(distsim::EvShipDeliver, f.Time);
    default:
      return false;  // a kind the simulator never states
  }
}

// --- The audit ------------------------------------------------------------

struct Tally {
  int runs = 0;                         // failing runs with a stated fact
  std::map<std::string, int> byKind;    // facts checked
  std::vector<std::string> falseFacts;  // the first few, for the failure message
  int falseCount = 0;
};

void judge(bool ok, const Fact& f, const std::string& where, const std::string& text, Tally& t) {
  ++t.byKind[distsim::KindName(f.Kind)];
  if (ok) return;
  ++t.falseCount;
  if (t.falseFacts.size() < 10) {
    t.falseFacts.push_back(base::Sprintf("%s: %s (%s)\n  in: %s", where, distsim::KindName(f.Kind), Sentence(f), text));
  }
}

struct Config {
  const char* name;  // the class as a sweep names its runs
  const char* workload;
  std::vector<std::pair<const char*, const char*>> knobs;
  int seeds;  // in the release build; the sanitizers, some forty times slower here, run a twenty-fifth
};

TEST(ExplainAudit, EveryStatedFactHoldsInTheRun) {
  const std::vector<Config> configs = {
      {"explorer", "explorer", {}, 20000},
      {"explorer, progress check", "explorer", {{"check", "progress"}}, 3000},
      {"explorer, progress, commit-in-order+resend-unacked",
       "explorer",
       {{"check", "progress"}, {"variant", "commit-in-order,resend-unacked"}},
       3000},
      {"explorer, barrier-holds-prefix", "explorer", {{"variant", "barrier-holds-prefix"}}, 5000},
      // Discarded writes are stated beside the stalls they are not.
      {"explorer, progress, redrive-tail+promote-discards",
       "explorer",
       {{"check", "progress"}, {"variant", "redrive-tail,promote-discards"}},
       3000},
      {"commit-safety jitter 8", "commit-safety", {{"jitter-max", "8"}}, 20000},
      {"commit-safety jitter 20", "commit-safety", {{"jitter-max", "20"}}, 10000},
      {"commit-safety, progress check", "commit-safety", {{"check", "progress"}}, 3000},
      {"commit-safety jitter 8, progress check", "commit-safety", {{"jitter-max", "8"}, {"check", "progress"}}, 2000},
      {"with-faults, barrier-holds-prefix, progress",
       "with-faults",
       {{"variant", "barrier-holds-prefix"}, {"check", "progress"}},
       3000},
      // Without the progress check these two break nothing.
      {"with-faults jitter 20, progress check", "with-faults", {{"jitter-max", "20"}, {"check", "progress"}}, 2000},
      {"sync-all, promote-complete, jitter 8, progress",
       "sync-all",
       {{"variant", "promote-complete"}, {"jitter-max", "8"}, {"check", "progress"}},
       2000},
      {"sync-all jitter 20, progress check", "sync-all", {{"jitter-max", "20"}, {"check", "progress"}}, 2000},
  };
  int total = 0;
  std::string table;
  for (const Config& cfg : configs) {
    const Workload& w = *DefaultCatalog().Find(cfg.workload);
    Knobs k = DefaultKnobs(w);
    for (const auto& [name, value] : cfg.knobs) ASSERT_FALSE(SetKnob(w, name, value, k)) << name;
    const int seeds = BLOCKCHECK_SANITIZED ? cfg.seeds / 25 : cfg.seeds;
    Tally t;
    for (int seed = 0; seed < seeds; ++seed) {
      const std::string where = base::Sprintf("%s seed %d", cfg.name, seed);
      if (w.Sim == nullptr) {
        Watch watch;
        const ExplorerRun run = RecordExplorer(seed, k.Steps, &watch, k.Rules);
        watch.Finish(*run.Result->Cluster);
        const Verdict v = ExplorerVerdict(*run.Result, run.Err);
        if (!run.Result->Violated || v.Why.Stated.empty()) continue;
        ++t.runs;
        for (const Fact& f : v.Why.Stated) {
          judge(explorerFact(f, *run.Result->Violated, *run.Result->Cluster, watch), f, where, v.Why.Facts, t);
        }
      } else {
        const distsim::SimulatorRun run = RunSimulator(w, k, seed);
        const Verdict v = SimVerdict(*run.sim, &k.Sim);
        if (!v.Failed || run.sim->Violations.empty() || v.Why.Stated.empty()) continue;
        ++t.runs;
        for (const Fact& f : v.Why.Stated) {
          judge(simulatorFact(f, run.sim->Violations.front(), *run.sim), f, where, v.Why.Facts, t);
        }
      }
    }
    int facts = 0;
    std::string kinds;
    for (const auto& [kind, n] : t.byKind) {
      facts += n;
      kinds += base::Sprintf(" %s=%d", kind, n);
    }
    table += base::Sprintf("%-52s %6d runs %7d facts:%s\n", cfg.name, t.runs, facts, kinds);
    total += t.runs;
    // The sanitizers' share of the seeds may hold no failure of a rare
    // class: there the audit is for memory safety, not coverage.
    if (!BLOCKCHECK_SANITIZED) {
      EXPECT_GT(t.runs, 0) << cfg.name << ": no failing run states a fact";
    }
    EXPECT_EQ(t.falseCount, 0) << cfg.name << ":\n"
                               << [&] {
                                    std::string out;
                                    for (const std::string& s : t.falseFacts) out += s + "\n";
                                    return out;
                                  }();
  }
  if (!BLOCKCHECK_SANITIZED) {
    EXPECT_GE(total, 10000) << "too few failing runs to audit";
  }
  std::printf("%s%d failing runs audited\n", table.c_str(), total);
}

}  // namespace
}  // namespace explore
