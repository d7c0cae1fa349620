// What broke and why (distsim/explain.h), on known runs of each failure class the sweeps find:
// the property, the facts and the events that caused it; and the sweep
// report that keeps broken properties apart from refused steps.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "explore/cli.h"
#include "explore/cli_testing.h"
#include "explore/run.h"
#include "explore/workload.h"

namespace explore {
namespace {

std::vector<std::string> causeTexts(const distsim::Explanation& e) {
  std::vector<std::string> out;
  for (const distsim::Cause& c : e.Causes) out.push_back(c.Text);
  return out;
}

TEST(Explain, ThePromotedReplicaWithAHoleLacksACommittedWrite) {
  // commit-safety seed 2126 at jitter maximum 8: r1 gets LSN 2 before LSN 1,
  // its barrier for LSN 1 passes on the strength of LSN 2, p crashes and r1
  // is promoted without LSN 1, which r2 holds durably.
  const Workload& w = *DefaultCatalog().Find("commit-safety");
  Knobs k = DefaultKnobs(w);
  k.Sim.JitterMax = 8;
  const distsim::SimulatorRun run = RunSimulator(w, k, 2126);
  const Verdict v = SimVerdict(*run.sim);
  ASSERT_TRUE(v.Failed);
  EXPECT_EQ(v.Why.Property, "a promoted node holds the committed history");
  EXPECT_EQ(v.Why.Facts,
            "promoted r1 lacks LSN 1 (block 2); LSN 1 was committed at t=12; r1's log reaches LSN 2 (flushed 1) but "
            "lacks LSN 1; p wrote LSN 1 as primary and holds it; LSN 1 is in flight to r1, due t=16; r2 acknowledged "
            "LSN 1 at t=12 and holds it");
  EXPECT_EQ(causeTexts(v.Why), (std::vector<std::string>{
                                   "t=12 NodeCrash on p: crash",
                                   "t=14 ShipDeliver on r1: LSN 2 arrived before LSN 1",
                                   "t=15 Promote: r1 became primary",
                                   "t=15 BarrierDeliver on r1: the barrier for LSN 1 passed without LSN 1",
                               }));
  // Each cause names its row of the printed trace.
  for (const distsim::Cause& c : v.Why.Causes) {
    ASSERT_GE(c.Row, 0) << c.Text;
    EXPECT_TRUE(c.Text.starts_with(base::Sprintf("t=%d ", run.sim->trace[static_cast<std::size_t>(c.Row)].Time)))
        << c.Text;
  }
  EXPECT_EQ(FormatLogs(*run.cluster),
            "log p: holds 1-6 (received 6, flushed 6)\n"
            "log r1: holds 2 (received 2, flushed 1); lacks 1: a hole\n"
            "log r2: holds 1, 3 (received 3, flushed 3); lacks 2: a hole\n");
}

// What each node holds is kept apart from what was counted: a stale or
// false acknowledgement, one fenced or lost with a crashed primary, and an
// entry still in flight are each said as such, on the runs where the old
// wording hid them behind "durable on".
TEST(Explain, DataIsKeptApartFromAcknowledgements) {
  const struct {
    const char* workload;
    std::vector<std::pair<const char*, const char*>> knobs;
    std::int64_t seed;
    const char* property;
    const char* facts;
  } rows[] = {
      // p was rebuilt from a snapshot at step 26; r1 holds LSN 1 but its
      // acknowledgement was fenced.
      {"explorer", {}, 25, "writes commit in log order",
       "LSN 4 is marked committed while LSN 1 below it is not, so the committed LSN stays at 0; p wrote LSN 1 as "
       "primary and still counts towards it, but its log lacks it since p was rebuilt at step 26; r1 holds LSN 1, but "
       "its acknowledgement was fenced at t=8 by epoch_mismatch; r2 lacks LSN 1; r2 counts towards LSN 4 while its "
       "log lacks LSN 1"},
      // LSN 5 had its quorum in epoch 2 but waited on LSN 4 below it; p took
      // epoch 3 without it, and once LSN 4 committed, the in-order rule
      // marked LSN 5 on epoch 2's acknowledgements.
      {"explorer", {{"check", "progress"}, {"variant", "commit-in-order,resend-unacked"}}, 6365,
       "a promoted node holds the committed history",
       "primary p lacks LSN 5 (block 3); LSN 5 was committed at t=18; r1 wrote LSN 5 as primary and holds it; r2 "
       "acknowledged LSN 5 at t=7 and holds it"},
      // r1 acknowledged LSN 1 while its log lacked it: the barrier passed on
      // the strength of LSN 5.
      {"commit-safety", {{"jitter-max", "8"}}, 2025, "a promoted node holds the committed history",
       "promoted r1 lacks LSN 1 (block 3); LSN 1 was committed at t=12; r1's log reaches LSN 6 (flushed 2) but lacks "
       "LSN 1; p wrote LSN 1 as primary and holds it; r1's acknowledgement of LSN 1 (t=12) was false: its log never "
       "held LSN 1; LSN 1 is in flight to r1, due t=17; r2 holds LSN 1 but never acknowledged it"},
      // The commonest stall: both replicas acknowledged LSN 7, and p's crash
      // took both acknowledgements with it.
      {"commit-safety", {{"check", "progress"}}, 0, "every accepted write commits once faults stop",
       "LSN 7 (block 0), accepted at t=10, is still uncommitted at t=24 after the quiet period (links healed, nodes "
       "restarted): 1 of the 2 acknowledgements sync_quorum needs count; p wrote LSN 7 as primary and holds it; r1 "
       "acknowledged LSN 7 at t=17, but the acknowledgement was lost when p crashed (#121); r2 acknowledged LSN 7 at "
       "t=17, but the acknowledgement was lost when p crashed (#121); the committed LSN stays at 6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(base::Sprintf("%s seed %d", row.workload, row.seed));
    const Workload& w = *DefaultCatalog().Find(row.workload);
    Knobs k = DefaultKnobs(w);
    for (const auto& [name, value] : row.knobs) ASSERT_FALSE(SetKnob(w, name, value, k)) << name;
    const SeedOutcome o = RunSeed(w, k, row.seed, false);
    ASSERT_TRUE(o.BreaksProperty());
    EXPECT_EQ(o.Why.Property, row.property);
    EXPECT_EQ(o.Why.Facts, row.facts);
  }
}

TEST(Explain, AWriteMarkedCommittedAboveAnUncommittedOne) {
  // Explorer seed 8: LSN 1's write and barrier are fenced at both replicas;
  // LSN 4 is marked committed above it by r2, whose log lacks LSN 1.
  const ExplorerRun r = RecordExplorer(8, 60);
  const Verdict v = ExplorerVerdict(*r.Result, r.Err);
  ASSERT_TRUE(v.BreaksProperty());
  EXPECT_EQ(v.Why.Property, "writes commit in log order");
  EXPECT_EQ(v.Why.Facts,
            "LSN 4 is marked committed while LSN 1 below it is not, so the committed LSN stays at 0; p lacks LSN 1; "
            "r1 wrote LSN 1 as primary and holds it; r2 lacks LSN 1; r2 counts towards LSN 4 while its log lacks "
            "LSN 1");
  EXPECT_EQ(causeTexts(v.Why), (std::vector<std::string>{
                                   "t=7 the write of LSN 1 from r1 to p was fenced by node_down",
                                   "t=7 the write of LSN 1 from r1 to r2 was fenced by node_down",
                                   "t=8 the barrier of LSN 1 from r1 to p was fenced by node_down",
                                   "t=8 the barrier of LSN 1 from r1 to r2 was fenced by node_down",
                               }));
}

TEST(Explain, ARefusedStepNamesTheNodeAndWhy) {
  // Explorer seed 10 asks for a catch-up of p after r1 took over and stopped.
  const ExplorerRun r = RecordExplorer(10, 60);
  const Verdict v = ExplorerVerdict(*r.Result, r.Err);
  ASSERT_TRUE(v.Failed);
  EXPECT_FALSE(v.BreaksProperty());
  EXPECT_EQ(v.Signature.String(), "step refusal: catch-up of p refused: primary r1 is stopped");
  EXPECT_EQ(v.Why.Facts, "catch-up of p refused: primary r1 is stopped");
  EXPECT_EQ(v.Why.Property, "");
  EXPECT_EQ(v.Message, "distsim: primary or replica not running") << "the model's own text stays";
}

TEST(SweepReport, PropertyViolationsAndRefusalsAreReportedApart) {
  const CliRun swept = RunCli({"sweep", "explorer", "--seeds", "0:10000", "--quiet"});
  const std::string& report = swept.Out;
  EXPECT_EQ(swept.Status, 1) << "the committed-prefix violations fail the sweep";
  const std::size_t violations = report.find("\nproperty violations: ");
  const std::size_t refusals = report.find("\nstep refusals (the model refused a step; no property broke): ");
  ASSERT_NE(violations, std::string::npos) << report;
  ASSERT_NE(refusals, std::string::npos) << report;
  EXPECT_LT(violations, refusals);
  // Every group sits in its section.
  EXPECT_EQ(report.find("step refusal: ", violations), report.find("step refusal: ", refusals));
  EXPECT_EQ(report.rfind("invariant violation: ", refusals), report.rfind("invariant violation: "));
  EXPECT_NE(report.find("   property: writes commit in log order\n"), std::string::npos);

  // Refusals alone pass, unless asked otherwise.
  for (const auto& [flag, want] : {std::pair{"", 0}, std::pair{"--fail-on-refusal", 1}}) {
    std::vector<std::string> refused = {"sweep", "explorer", "--seeds", "10", "--quiet"};
    if (*flag != '\0') refused.push_back(flag);
    EXPECT_EQ(RunCli(refused).Status, want) << flag;
  }
}

}  // namespace
}  // namespace explore
