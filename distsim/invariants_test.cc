// The invariants' two forms agree: after every event of many seeds of every
// simulator workload, and after every step of many explorer walks, the
// violations the runs find with their incremental checks are exactly those
// the full forms find from scratch, facts included; also when the cluster is
// changed behind the model's back in the middle of a run.
#include "distsim/invariants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/rand.h"
#include "distsim/explorer.h"
#include "distsim/sim_workload.h"
#include "distsim/simulator.h"

namespace distsim {
namespace {

// Everything a violation says, so that two lists compare as text.
std::string describe(const std::vector<Violation>& vs) {
  std::string out;
  for (const Violation& v : vs) {
    out += base::Sprintf("%s lsn=%d committed=%d node=%s epochs=%d/%d block=%d %d/%d %t/%t want=%v got=%v lock=%s: %s\n",
                         v.Of->Name, v.LSN, v.CommittedLSN, v.Node, v.NodeEpoch, v.CoordinatorEpoch, v.Block,
                         v.Expected, v.Found, v.HasExpected, v.HasFound, v.Want, v.Got, v.Lock, v.Message());
  }
  return out;
}

// A change to the cluster that the model's own operations never make. The
// checks see some of them by themselves; after the others (Recheck true) the
// caller must say so.
struct Mutation {
  const char* name;
  bool recheck;
  std::function<void(Cluster&)> apply;
};

const std::vector<Mutation>& mutations() {
  static const std::vector<Mutation> kMutations = {
      {"commit rule becomes sync_all", false, [](Cluster& c) { c.Coordinator.Mode = CommitMode::SyncAll; }},
      {"commit rule becomes best_effort", false, [](Cluster& c) { c.Coordinator.Mode = CommitMode::BestEffort; }},
      {"committed LSN moves down", false,
       [](Cluster& c) {
         if (c.Coordinator.CommittedLSN > 0) --c.Coordinator.CommittedLSN;
       }},
      {"primary stops", false,
       [](Cluster& c) {
         if (NodeModel* p = c.Primary()) p->Running = false;
       }},
      {"r2 runs at a future epoch", false,
       [](Cluster& c) {
         if (NodeModel* n = c.findNode("r2")) {
           n->Running = true;
           n->Epoch = c.Coordinator.Epoch + 1;
         }
       }},
      {"coordinator names r1 primary", false, [](Cluster& c) { c.Coordinator.PrimaryID = "r1"; }},
      {"an acknowledgement is taken back", true,
       [](Cluster& c) {
         for (auto& [lsn, p] : c.Pending) {
           if (lsn <= c.Coordinator.CommittedLSN && p.DurableOn.size() > 1) {
             p.DurableOn.erase(std::prev(p.DurableOn.end()));
             return;
           }
         }
       }},
      {"a WAL entry of the primary is overwritten", true,
       [](Cluster& c) {
         if (NodeModel* p = c.Primary(); p != nullptr && !p->Storage.WAL.empty()) p->Storage.WAL.front().Value += 1000;
       }},
  };
  return kMutations;
}

// Steps sim to its end, comparing after every event the violations its own
// checks recorded with the full forms' verdict; applies `mutate` before the
// event numbered mutateAt. Returns the number of events compared.
int crossCheckSimulator(Simulator& sim, int mutateAt, const Mutation* mutate) {
  const Checker full(SimulatorChecks());
  int events = 0;
  for (;;) {
    if (mutate != nullptr && sim.eventsRun == mutateAt) {
      mutate->apply(*sim.Cluster);
      if (mutate->recheck) sim.Recheck();
    }
    const std::size_t before = sim.Violations.size();
    const int ran = sim.eventsRun;
    const bool more = sim.Step();
    if (sim.eventsRun == ran) break;  // nothing ran
    ++events;
    std::vector<Violation> want;
    full.CheckFull(CheckInput{*sim.Cluster, &sim.locks}, want);
    const std::vector<Violation> got(sim.Violations.begin() + static_cast<std::ptrdiff_t>(before),
                                     sim.Violations.end());
    EXPECT_EQ(describe(got), describe(want)) << "after event " << ran;
    if (describe(got) != describe(want)) return events;
    for (const Violation& v : got) EXPECT_EQ(v.Index, ran);
    if (!more) break;
  }
  return events;
}

TEST(InvariantsCrossCheckTest, SimulatorChecksAgreeWithTheirFullFormsAfterEveryEvent) {
  const SimWorkload* const workloads[] = {&SimWorkload::CommitSafety, &SimWorkload::WithFaults, &SimWorkload::SyncAll,
                                          &SimWorkload::Locks};
  for (const SimWorkload* w : workloads) {
    SCOPED_TRACE(w->Name);
    int events = 0;
    int violations = 0;
    // Seeds 1300 and up with a jitter of 8 take in commit-safety's seed 1351,
    // whose promoted replica lacks a committed write.
    for (std::int64_t seed = 1250; seed < 1400; ++seed) {
      SCOPED_TRACE(seed);
      SimKnobs k = DefaultSimKnobs(*w);
      if (seed >= 1300) k.JitterMax = 8;  // more reordering, more violations
      SimulatorRun run = PrepareSimWorkload(*w, seed, k);
      events += crossCheckSimulator(*run.sim, -1, nullptr);
      violations += static_cast<int>(run.sim->Violations.size());
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
    EXPECT_GT(events, 150);
    if (w == &SimWorkload::CommitSafety) {
      EXPECT_GT(violations, 0) << "the cross-check should meet some violations";
    }
  }
}

TEST(InvariantsCrossCheckTest, SimulatorChecksAgreeAfterTheClusterIsChangedMidRun) {
  int violations = 0;
  for (const Mutation& m : mutations()) {
    SCOPED_TRACE(m.name);
    for (std::int64_t seed = 0; seed < 40; ++seed) {
      SCOPED_TRACE(seed);
      const SimWorkload& w = seed % 2 == 0 ? SimWorkload::CommitSafety : SimWorkload::WithFaults;
      SimulatorRun run = PrepareSimWorkload(w, seed, DefaultSimKnobs(w));
      crossCheckSimulator(*run.sim, 10 + static_cast<int>(seed % 30), &m);
      violations += static_cast<int>(run.sim->Violations.size());
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
  EXPECT_GT(violations, 20) << "the mutations should break something";
}

// Walks `steps` explorer steps from seed, comparing after each the
// incremental checker's first violation with the full forms'; applies
// `mutate` before step mutateAt.
void crossCheckExplorer(std::int64_t seed, int steps, int mutateAt, const Mutation* mutate, int& violations) {
  auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  base::Rand rng(seed);
  RandDraws draws(rng);
  Checker incremental(ExplorerChecks());
  const Checker full(ExplorerChecks());
  for (int i = 0; i < steps; ++i) {
    if (mutate != nullptr && i == mutateAt) {
      mutate->apply(*c);
      if (mutate->recheck) incremental.Reset();
    }
    auto [step, err] = RunExplorerStep(*c, draws, i);
    if (err) return;
    std::vector<Violation> got, want;
    incremental.Check(CheckInput{*c}, got, true);
    full.CheckFull(CheckInput{*c}, want, true);
    ASSERT_EQ(describe(got), describe(want)) << "after step " << i;
    // The old text-only check gives the same verdict.
    const base::Error err2 = AssertClusterInvariants(*c);
    ASSERT_EQ(err2 ? err2.Message() + "\n" : "", got.empty() ? "" : got.front().Message() + "\n");
    if (!got.empty()) {
      ++violations;
      return;
    }
  }
}

TEST(InvariantsCrossCheckTest, ExplorerChecksAgreeWithTheirFullFormsAfterEveryStep) {
  int violations = 0;
  for (std::int64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    crossCheckExplorer(seed, seed < 20 ? 1500 : 120, -1, nullptr, violations);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(violations, 10);
  for (const Mutation& m : mutations()) {
    SCOPED_TRACE(m.name);
    for (std::int64_t seed = 0; seed < 40; ++seed) {
      SCOPED_TRACE(seed);
      crossCheckExplorer(seed, 100, 5 + static_cast<int>(seed % 40), &m, violations);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(InvariantsTest, EveryInvariantGuardsAPromiseAndNamesItself) {
  std::vector<std::string_view> names;
  for (const Invariant* inv : Invariants()) {
    SCOPED_TRACE(inv->Name);
    EXPECT_FALSE(inv->Name.empty());
    EXPECT_FALSE(inv->Rule.empty());
    EXPECT_FALSE(PropertyText(inv->Guards).empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), inv->Name), 0) << "names are unique";
    names.push_back(inv->Name);
  }
  for (std::span<const CheckRow> list : {SimulatorChecks(), ExplorerChecks()}) {
    for (const CheckRow& row : list) {
      EXPECT_NE(std::find(Invariants().begin(), Invariants().end(), row.Of), Invariants().end()) << row.Of->Name;
    }
  }
}

TEST(InvariantsTest, DataFactsNameTheFirstBlockThatDiffers) {
  struct Case {
    BlockState want, got;
    std::uint64_t block;
    bool hasExpected, hasFound;
    std::uint64_t expected, found;
  };
  const Case cases[] = {
      {{{2, 1}}, {}, 2, true, false, 1, 0},                   // the node lacks the block
      {{{1, 5}, {2, 1}}, {{1, 5}, {2, 7}}, 2, true, true, 1, 7},  // another value
      {{{3, 3}}, {{1, 9}, {3, 3}}, 1, false, true, 0, 9},      // a block the reference lacks
  };
  for (const Case& c : cases) {
    Violation v;
    SetDataFacts(v, c.want, c.got);
    EXPECT_EQ(v.Block, c.block);
    EXPECT_EQ(v.HasExpected, c.hasExpected);
    EXPECT_EQ(v.HasFound, c.hasFound);
    EXPECT_EQ(v.Expected, c.expected);
    EXPECT_EQ(v.Found, c.found);
  }
}

}  // namespace
}  // namespace distsim
