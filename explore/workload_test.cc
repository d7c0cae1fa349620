// The tables users reach through flags, and the promise that a seed run here
// with the defaults gets the catalogue's verdict and message for that seed.
#include "explore/workload.h"

#include <gtest/gtest.h>

#include "distsim/explorer.h"
#include "explore/run.h"

namespace explore {
namespace {

const Workload& workload(std::string_view name) {
  const Workload* w = DefaultCatalog().Find(name);
  EXPECT_NE(w, nullptr) << name;
  return *w;
}

TEST(RunSeed, ExplorerVerdictAndMessageEqualTheModelRunAlone) {
  const Workload& w = workload("explorer");
  const Knobs k = DefaultKnobs(w);
  int failed = 0;
  for (std::int64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    auto [result, err] = distsim::RunExplorer(seed, 60);
    const SeedOutcome o = RunSeed(w, k, seed, /*hash=*/false);
    EXPECT_EQ(o.Failed, static_cast<bool>(err));
    EXPECT_EQ(o.Message, err ? err.Message() : "");
    EXPECT_EQ(o.Index, result->Steps.back().Step);
    failed += o.Failed ? 1 : 0;
  }
  // The sample must hold failures, or it would prove nothing about them.
  EXPECT_GT(failed, 10);
}

TEST(RunSeed, CatalogueSeedsPassWithDefaults) {
  // The catalogue's fifteen explorer seeds and the first seeds of its
  // simulator sweeps all pass there, so they must pass here.
  for (std::int64_t seed : {1, 2, 3, 4, 5, 11, 21, 34, 55, 89, 101, 202, 303, 404, 505}) {
    EXPECT_FALSE(RunSeed(workload("explorer"), DefaultKnobs(workload("explorer")), seed, false).Failed) << seed;
  }
  for (const char* name : {"commit-safety", "with-faults", "sync-all", "locks"}) {
    const Workload& w = workload(name);
    for (std::int64_t seed = 0; seed < 40; ++seed) {
      const SeedOutcome o = RunSeed(w, DefaultKnobs(w), seed, false);
      EXPECT_FALSE(o.Failed) << name << " seed " << seed << ": " << o.Message;
    }
  }
}

TEST(RunSeed, HashIsStableAndSeesTheTrace) {
  for (const char* name : {"explorer", "commit-safety"}) {
    const Workload& w = workload(name);
    const Knobs k = DefaultKnobs(w);
    EXPECT_EQ(RunSeed(w, k, 7, true).Hash, RunSeed(w, k, 7, true).Hash) << name;
    EXPECT_NE(RunSeed(w, k, 7, true).Hash, RunSeed(w, k, 8, true).Hash) << name;
    EXPECT_EQ(RunSeed(w, k, 7, false).Hash, 0u) << name;
  }
}

TEST(Knobs, SetKnobErrors) {
  const struct {
    const char* workload;
    const char* knob;
    const char* value;
    const char* want;
  } cases[] = {
      {"explorer", "bogus", "1", "unknown knob --bogus"},
      {"explorer", "jitter-max", "8", "workload explorer does not take --jitter-max"},
      {"commit-safety", "fault-rate", "0.1", "workload commit-safety does not take --fault-rate"},
      {"commit-safety", "writes", "-1", "invalid --writes \"-1\": want an integer from 0 to 1000000"},
      // Bounds the model can run: a jitter past 2^63 once aborted the draw,
      // and 2^31 writes were all queued before the run began.
      {"commit-safety", "jitter-max", "9223372036854775808",
       "invalid --jitter-max \"9223372036854775808\": want an integer from 0 to 1000000000"},
      {"commit-safety", "writes", "2147483647", "invalid --writes \"2147483647\": want an integer from 0 to 1000000"},
      {"with-faults", "max-events", "-0", "invalid --max-events \"-0\": want an integer from 0 to 100000000"},
      {"with-faults", "fault-rate", "1.5", "invalid --fault-rate \"1.5\": want a probability from 0 to 1"},
      {"sync-all", "mode", "quorum", "invalid --mode \"quorum\": want sync_all, sync_quorum or best_effort"},
      {"explorer", "steps", "", "invalid --steps \"\": want an integer from 0 to 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Workload& w = workload(c.workload);
    Knobs k = DefaultKnobs(w);
    const base::Error err = SetKnob(w, c.knob, c.value, k);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Knobs, EveryKnobRoundTripsThroughItsText) {
  for (const Workload& w : DefaultCatalog().Workloads()) {
    for (const auto& [name, value] : AllKnobs(w, DefaultKnobs(w))) {
      Knobs k = DefaultKnobs(w);
      ASSERT_FALSE(SetKnob(w, name, value, k)) << w.Name << " --" << name;
      EXPECT_TRUE(NonDefaultKnobs(w, k).empty()) << w.Name << " --" << name;
    }
  }
}

TEST(Knobs, ReplayCommandRepeatsOnlyWhatDiffers) {
  const Workload& w = workload("with-faults");
  Knobs k = DefaultKnobs(w);
  EXPECT_EQ(ReplayCommand(w, k, 12), "clusterexplore replay with-faults --seed 12");
  ASSERT_FALSE(SetKnob(w, "fault-rate", "0.25", k));
  ASSERT_FALSE(SetKnob(w, "jitter-max", "8", k));
  ASSERT_FALSE(SetKnob(w, "writes", "15", k));  // the default, so not repeated
  EXPECT_EQ(ReplayCommand(w, k, 12), "clusterexplore replay with-faults --seed 12 --jitter-max 8 --fault-rate 0.25");
}

}  // namespace
}  // namespace explore
