// Each protocol variant against a seed that fails under the catalogue's
// protocol in the way the variant is meant to fix: the seed must fail
// without it, with that signature, and pass with it. And the progress check
// against a seed whose walk keeps every safety invariant but stalls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distsim/variant.h"
#include "explore/cex.h"
#include "explore/workload.h"

namespace explore {
namespace {

struct FixCase {
  std::string variant;
  std::string workload;
  std::int64_t seed;
  std::vector<std::pair<std::string, std::string>> knobs;  // besides the variant
  std::string failsWith;                                   // the signature without the variant
  std::string alongside{};  // variants both runs have, when the seed needs others fixed first
};

Knobs knobsOf(const Workload& w, const std::vector<std::pair<std::string, std::string>>& set) {
  Knobs k = DefaultKnobs(w);
  for (const auto& [name, value] : set) {
    if (base::Error err = SetKnob(w, name, value, k)) ADD_FAILURE() << err.Message();
  }
  return k;
}

TEST(Variants, EachFixesASeedThatFailsWithoutIt) {
  const std::string divergence = "invariant violation: data divergence on primary r1 at LSN=N";
  const std::string stalledWrite = "stall: write lsn N uncommitted after the quiet period";
  const std::vector<FixCase> cases = {
      {"barrier-holds-prefix", "commit-safety", 1351, {{"jitter-max", "8"}}, divergence},
      {"promote-complete", "commit-safety", 1351, {{"jitter-max", "8"}}, divergence},
      {"commit-in-order", "explorer", 8, {},
       "invariant violation: pending lsn N marked committed above coordinator committed lsn N"},
      {"resend-unacked", "explorer", 4, {{"check", "progress"}}, stalledWrite},
      {"catchup-needs-primary", "explorer", 77, {}, "step refusal: catch-up of r1 refused: primary p is stopped"},
      {"catchup-fills-holes", "explorer", 32, {{"check", "progress"}},
       "stall: replica r1 neither converged nor escalated after the quiet period"},
      {"promote-recounts", "explorer", 337, {{"check", "progress"}}, stalledWrite},
      // The acknowledgements of LSN 5 are fenced while p is down; p's
      // restart asks for them again.
      {"redrive-tail", "commit-safety", 1, {{"check", "progress"}}, stalledWrite},
      // r1 is promoted without LSN 2, which nothing could then send.
      {"promote-discards", "explorer", 2, {{"check", "progress"}}, stalledWrite},
      // Under every other rule of promises, both replicas end escalated to a
      // rebuild, so LSN 3 can find no quorum until one is rebuilt.
      {"rebuild-escalated", "explorer", 20266, {{"check", "progress"}}, stalledWrite,
       "barrier-holds-prefix,promote-complete,commit-in-order,resend-unacked,catchup-needs-primary,"
       "catchup-fills-holes,redrive-tail,promote-discards"},
  };
  // Every variant of the table has its case.
  ASSERT_EQ(cases.size(), distsim::Variants().size());
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.variant);
    const Workload* w = DefaultCatalog().Find(c.workload);
    ASSERT_NE(w, nullptr);
    Knobs k = knobsOf(*w, c.knobs);
    if (!c.alongside.empty()) {
      ASSERT_FALSE(SetKnob(*w, "variant", c.alongside, k));
    }
    const SeedOutcome without = RunSeed(*w, k, c.seed, false);
    EXPECT_TRUE(without.Failed);
    EXPECT_EQ(without.Signature.String(), c.failsWith);
    ASSERT_FALSE(SetKnob(*w, "variant", c.alongside.empty() ? c.variant : c.alongside + "," + c.variant, k));
    const SeedOutcome with = RunSeed(*w, k, c.seed, false);
    EXPECT_FALSE(with.Failed) << with.Message;
  }
}

TEST(Variants, ParseAndFormatRoundTripAndRejectUnknownNames) {
  const auto [set, err] = distsim::ParseVariants("promote-complete,barrier-holds-prefix");
  ASSERT_FALSE(err);
  EXPECT_TRUE(set.Has(distsim::VariantID::BarrierHoldsPrefix));
  EXPECT_TRUE(set.Has(distsim::VariantID::PromoteComplete));
  EXPECT_FALSE(set.Has(distsim::VariantID::CommitInOrder));
  // Table order, whatever order they were given in.
  EXPECT_EQ(distsim::FormatVariants(set), "barrier-holds-prefix,promote-complete");
  EXPECT_EQ(distsim::FormatVariants({}), "none");
  EXPECT_TRUE(distsim::ParseVariants("none").first.Empty());
  for (const distsim::Variant& v : distsim::Variants()) {
    EXPECT_EQ(distsim::FormatVariants(distsim::ParseVariants(v.Name).first), v.Name);
  }
  for (const char* bad : {"barrier", "promote-complete,", ",commit-in-order", "none,commit-in-order"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(distsim::ParseVariants(bad).second);
  }
  EXPECT_EQ(distsim::ParseVariants("commit-in-order,bogus").second.Message(), "unknown variant \"bogus\"");
  Knobs k;
  EXPECT_EQ(SetKnob(*DefaultCatalog().Find("explorer"), "variant", "bogus", k).Message(),
            "invalid --variant \"bogus\": unknown variant \"bogus\" (clusterexplore variants lists them)");
  EXPECT_EQ(SetKnob(*DefaultCatalog().Find("explorer"), "check", "liveness", k).Message(),
            "invalid --check \"liveness\": want progress or none");
}

// A named set is its members: files and records name the members, never
// the set, and on a simulator workload the set keeps only the rules a
// simulator run has, where a variant named alone is refused.
TEST(Variants, NamedSetsStandForTheirMembersThatCanAct) {
  for (const distsim::NamedVariantSet& n : distsim::NamedVariantSets()) {
    SCOPED_TRACE(n.Name);
    const auto [set, err] = distsim::ParseVariants(n.Name);
    ASSERT_FALSE(err);
    EXPECT_EQ(distsim::FormatVariants(set), n.Members) << "members are variants, listed in table order";
    EXPECT_EQ(distsim::ParseVariants(std::string(n.Name) + ",none").second.Message(), "unknown variant \"none\"");
  }
  const Workload& sim = *DefaultCatalog().Find("commit-safety");
  Knobs k = DefaultKnobs(sim);
  ASSERT_FALSE(SetKnob(sim, "variant", "promises", k));
  for (const distsim::Variant& v : distsim::Variants()) {
    EXPECT_TRUE(!k.Rules.Variants.Has(v.ID) || v.InSimulator) << v.Name;
  }
  EXPECT_FALSE(CheckVariantsApply(sim, k));
  EXPECT_FALSE(k.Rules.Variants.Empty());
  ASSERT_FALSE(SetKnob(sim, "variant", "catchup-fills-holes", k));
  EXPECT_TRUE(CheckVariantsApply(sim, k));
  const Workload& explorer = *DefaultCatalog().Find("explorer");
  Knobs all = DefaultKnobs(explorer);
  ASSERT_FALSE(SetKnob(explorer, "variant", "promises", all));
  EXPECT_EQ(all.Rules.Variants, distsim::ParseVariants("promises").first);
}

// A write a new epoch discarded is settled, not stuck: the step log and the
// trace say where it was discarded, the costs count it apart, and a stall
// beside it says which of the writes below was discarded rather than lost.
TEST(ProgressCheck, TellsADiscardedWriteFromAStalledOne) {
  const Workload& explorer = *DefaultCatalog().Find("explorer");
  // Seed 2: r1 is promoted without LSN 1 (r2 later); nothing can send it again.
  const SeedOutcome stuck = RunSeed(explorer, knobsOf(explorer, {{"check", "progress"}}), 2, false);
  ASSERT_TRUE(stuck.Failed);
  EXPECT_NE(stuck.Why.Facts.find("primary r2 lacks LSN 1, so nothing can send it again"), std::string::npos)
      << stuck.Why.Facts;
  EXPECT_EQ(stuck.Cost.Discarded, 0);
  const Knobs discards = knobsOf(explorer, {{"check", "progress"}, {"variant", "promote-discards"}});
  const SeedOutcome settled = RunSeed(explorer, discards, 2, false);
  EXPECT_FALSE(settled.Failed) << settled.Message;
  EXPECT_EQ(settled.Cost.Discarded, 1);
  EXPECT_EQ(settled.Cost.Uncommitted, 0);
  const Replayed log = explorer.Runs->Replay(explorer, discards, 2, nullptr, nullptr);
  EXPECT_NE(log.Log.find("step 25 promote r1 discards=1\n"), std::string::npos) << log.Log;

  // Seed 81191, under every rule of promises but the quiet rebuild: LSN 2
  // was discarded, LSN 3 above it is stuck, and the facts tell them apart.
  const Knobs most = knobsOf(explorer, {{"check", "progress"},
                                        {"variant",
                                         "barrier-holds-prefix,promote-complete,commit-in-order,resend-unacked,"
                                         "catchup-needs-primary,catchup-fills-holes,redrive-tail,promote-discards"}});
  const SeedOutcome both = RunSeed(explorer, most, 81191, false);
  ASSERT_TRUE(both.Failed);
  EXPECT_EQ(both.Signature.String(), "stall: write lsn N uncommitted after the quiet period");
  EXPECT_NE(both.Why.Facts.find("LSN 3 (block 2), accepted at t=7, is still uncommitted"), std::string::npos)
      << both.Why.Facts;
  EXPECT_NE(both.Why.Facts.find("LSN 2 below it was discarded by epoch 3 and rejected to its client: settled, not "
                                "stalled"),
            std::string::npos)
      << both.Why.Facts;
  EXPECT_GE(both.Cost.Discarded, 1);
  EXPECT_GE(both.Cost.Uncommitted, 1);

  // The simulator's trace: the discard is a line of its own after the
  // promotion, and the write is not waited for.
  const Workload& sim = *DefaultCatalog().Find("commit-safety");
  const Knobs simKnobs = knobsOf(sim, {{"check", "progress"}, {"variant", "redrive-tail,promote-discards"}});
  const Replayed trace = sim.Runs->Replay(sim, simKnobs, 0, nullptr, nullptr);
  EXPECT_NE(trace.Log.find("Promote on : discard LSN=11: r1 took the epoch without it, write rejected\n"),
            std::string::npos)
      << trace.Log;
  EXPECT_FALSE(trace.Verdict.Failed) << trace.Verdict.Message;
}

// Seed 4's walk keeps every safety invariant for its sixty steps; only the
// quiet period shows that LSN 2 never commits.
TEST(ProgressCheck, CatchesAStallTheSafetyChecksMiss) {
  const Workload& w = *DefaultCatalog().Find("explorer");
  Knobs k = DefaultKnobs(w);
  EXPECT_FALSE(RunSeed(w, k, 4, false).Failed);
  ASSERT_FALSE(SetKnob(w, "check", "progress", k));
  const SeedOutcome o = RunSeed(w, k, 4, false);
  ASSERT_TRUE(o.Failed);
  EXPECT_EQ(o.Signature.Class, FailureClass::Stall);
  EXPECT_TRUE(o.BreaksProperty());
  EXPECT_EQ(o.Why.Property, "every accepted write commits once faults stop");
  // The facts name the write, since when it waits and why no quorum formed.
  EXPECT_NE(o.Why.Facts.find("accepted at t="), std::string::npos) << o.Why.Facts;
  EXPECT_NE(o.Why.Facts.find("is still uncommitted"), std::string::npos) << o.Why.Facts;
  EXPECT_NE(o.Why.Facts.find(" of the 2 acknowledgements sync_quorum needs count"), std::string::npos) << o.Why.Facts;
}

// A fix that trades safety for a stall: under the barrier rule, with-faults
// seed 421 polls a barrier for a dropped entry until the event limit ends
// the run, and passes every safety check. The catalogue's protocol passes
// the progress check on the same seed; the variant does not.
TEST(ProgressCheck, CatchesTheStallABarrierFixTradesForSafety) {
  const Workload& w = *DefaultCatalog().Find("with-faults");
  const Knobs progress = knobsOf(w, {{"check", "progress"}});
  const Knobs fix = knobsOf(w, {{"variant", "barrier-holds-prefix"}});
  const Knobs both = knobsOf(w, {{"variant", "barrier-holds-prefix"}, {"check", "progress"}});
  EXPECT_FALSE(RunSeed(w, progress, 421, false).Failed);
  const SeedOutcome unchecked = RunSeed(w, fix, 421, false);
  EXPECT_FALSE(unchecked.Failed);
  EXPECT_EQ(unchecked.Index, DefaultKnobs(w).Sim.MaxEvents) << "the run ends at the event limit";
  const SeedOutcome o = RunSeed(w, both, 421, false);
  ASSERT_TRUE(o.Failed);
  EXPECT_EQ(o.Signature.String(), "stall: barrier lsn N on r1 still waiting after the quiet period");
  EXPECT_EQ(o.Why.Facts,
            "the barrier for LSN 5 has waited on r1 since t=21: r1 received LSN 15 but lacks LSN 4, and nothing "
            "sends it again");
}

TEST(VariantKnobs, OnlyASetOptInKnobReachesFilesAndCommands) {
  const Workload& w = *DefaultCatalog().Find("commit-safety");
  Knobs k = DefaultKnobs(w);
  for (const auto& [name, value] : AllKnobs(w, k)) EXPECT_TRUE(name != "variant" && name != "check") << name;
  ASSERT_FALSE(SetKnob(w, "variant", "promote-complete", k));
  ASSERT_FALSE(SetKnob(w, "check", "progress", k));
  EXPECT_EQ(ReplayCommand(w, k, 7), "clusterexplore replay commit-safety --seed 7 --variant promote-complete "
                                    "--check progress");
  // A counterexample file carries them and gives them back.
  Counterexample c;
  c.W = &w;
  c.K = k;
  c.Seed = 7;
  const std::string text = FormatCounterexample(c);
  EXPECT_NE(text.find("\nvariant promote-complete\ncheck progress\n"), std::string::npos) << text;
  auto [back, err] = ParseCounterexample(text, "cex");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.K.Rules.Variants, k.Rules.Variants);
  EXPECT_TRUE(back.K.Rules.CheckProgress);
}

}  // namespace
}  // namespace explore
