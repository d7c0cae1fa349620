// Guided sweeps are checked against plain ones: a budget that is all prefix
// must be the plain sweep run for run; more threads must change nothing; each
// failing walk must replay alone from the counterexample written for it; and
// on one budget the mutated tapes must reach more distinct states than the
// seeds' own walks. Labelled `concurrency` (run under TSan).
#include "explore/guided.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rand.h"
#include "explore/cex.h"
#include "explore/run.h"

namespace explore {
namespace {

SeedSet seeds(const char* list) {
  auto [set, err] = SeedSet::Parse(list);
  EXPECT_FALSE(err) << err.Message();
  return set;
}

Knobs steps(int n) {
  Knobs k = DefaultKnobs(*DefaultCatalog().Find("explorer"));
  k.Steps = n;
  return k;
}

// A guided sweep, its failures gathered.
struct Swept {
  GuidedResult Result;
  std::vector<GuidedFailure> Failures;
};

Swept guided(const Knobs& k, const SeedSet& set, std::int64_t prefix, int jobs) {
  Swept out;
  Progress progress;
  GuidedOptions o;
  o.Prefix = prefix;
  o.Jobs = jobs;
  out.Result = GuidedSweep(k, set, o, progress, [&out](GuidedFailure& f) { out.Failures.push_back(f); });
  EXPECT_EQ(progress.Done.load(), out.Result.Runs);
  return out;
}

TEST(TapeThenSeedDraws, TakesTheTapeThenTheSeedsGeneratorFromItsStart) {
  const std::vector<int> tape{5, 7};
  TapeThenSeedDraws draws(tape, 42);
  base::Rand own(42);
  EXPECT_EQ(draws.Intn(3), 2);   // 5 modulo the bound
  EXPECT_EQ(draws.Intn(10), 7);
  const int first = own.Intn(10);
  const int second = own.Intn(4);
  EXPECT_EQ(draws.Intn(10), first);
  EXPECT_EQ(draws.Intn(4), second);
  EXPECT_EQ(draws.Consumed(), (std::vector<int>{2, 7, first, second}));
  EXPECT_EQ(draws.Bounds(), (std::vector<int>{3, 10, 10, 4}));
}

TEST(GuidedSweep, AnAllPrefixBudgetIsThePlainSweep) {
  const Workload& w = *DefaultCatalog().Find("explorer");
  const Knobs k = DefaultKnobs(w);
  const SeedSet set = seeds("0:200");
  const Swept g = guided(k, set, set.size(), 2);
  EXPECT_EQ(g.Result.Mutated, 0);
  Coverage plain;
  std::vector<SeedOutcome> failures;
  for (std::int64_t seed = 0; seed < 200; ++seed) {
    plain.Add(CoverRun(w, k, seed));
    SeedOutcome o = RunSeed(w, k, seed, false);
    if (o.Failed) failures.push_back(o);
  }
  EXPECT_EQ(g.Result.Covered.Report(), plain.Report());
  EXPECT_EQ(g.Result.Covered.Curve(), plain.Curve());
  ASSERT_EQ(g.Failures.size(), failures.size());
  ASSERT_FALSE(failures.empty());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(failures[i].Seed);
    const GuidedFailure& f = g.Failures[i];
    EXPECT_FALSE(f.Mutated);
    EXPECT_EQ(f.Position, failures[i].Seed);
    EXPECT_EQ(f.Outcome.Seed, failures[i].Seed);
    EXPECT_EQ(f.Outcome.Signature, failures[i].Signature);
    EXPECT_EQ(f.Outcome.Message, failures[i].Message);
    EXPECT_EQ(f.Outcome.Index, failures[i].Index);
  }
}

TEST(GuidedSweep, TheSameRunsForAnyNumberOfJobs) {
  const Knobs k = steps(20);
  const SeedSet set = seeds("0:700");
  const Swept one = guided(k, set, 100, 1);
  ASSERT_GT(one.Result.Mutated, 500);
  for (int jobs : {2, 3}) {
    SCOPED_TRACE(jobs);
    const Swept many = guided(k, set, 100, jobs);
    EXPECT_EQ(many.Result.Runs, one.Result.Runs);
    EXPECT_EQ(many.Result.Mutated, one.Result.Mutated);
    EXPECT_EQ(many.Result.Pool, one.Result.Pool);
    EXPECT_EQ(many.Result.Admitted, one.Result.Admitted);
    EXPECT_EQ(many.Result.Covered.Curve(), one.Result.Covered.Curve());
    EXPECT_EQ(many.Result.Covered.Report(), one.Result.Covered.Report());
    ASSERT_EQ(many.Failures.size(), one.Failures.size());
    for (std::size_t i = 0; i < one.Failures.size(); ++i) {
      EXPECT_EQ(many.Failures[i].Position, one.Failures[i].Position);
      EXPECT_EQ(many.Failures[i].Outcome.Signature, one.Failures[i].Outcome.Signature);
      EXPECT_EQ(many.Failures[i].Draws, one.Failures[i].Draws);
    }
  }
}

TEST(GuidedSweep, EachMutatedFailureReplaysAndShrinksFromItsCounterexampleFile) {
  const Workload& w = *DefaultCatalog().Find("explorer");
  const Knobs k = steps(20);
  const Swept g = guided(k, seeds("0:2000"), 500, 2);
  int mutated = 0;
  for (const GuidedFailure& f : g.Failures) {
    if (!f.Mutated) continue;
    SCOPED_TRACE(f.Outcome.Seed);
    ++mutated;
    // The seed alone would walk elsewhere; the file's draws walk this run.
    auto [cex, err] = GuidedCounterexample(w, k, f);
    ASSERT_FALSE(err) << err.Message();
    auto [read, parseErr] = ParseCounterexample(FormatCounterexample(cex), "guided.cex");
    ASSERT_FALSE(parseErr) << parseErr.Message();
    EXPECT_EQ(read.Expect, f.Outcome.Signature);
    const Replayed r = w.Runs->Replay(w, read.K, read.Seed, &read, nullptr);
    EXPECT_TRUE(r.Verdict.Failed);
    EXPECT_EQ(r.Verdict.Signature, f.Outcome.Signature);
    EXPECT_EQ(r.Verdict.Index, f.Outcome.Index);
    // Shrinking starts from the file's walk, not from the seed's own.
    std::string sizes;
    ASSERT_FALSE(w.Runs->Shrink(ShrinkLimits{2000, 0}, read, sizes)) << sizes;
    EXPECT_EQ(read.Expect, f.Outcome.Signature);
    const Replayed shrunk = w.Runs->Replay(w, read.K, read.Seed, &read, nullptr);
    EXPECT_EQ(shrunk.Verdict.Signature, f.Outcome.Signature);
    if (mutated == 3) break;
  }
  EXPECT_GT(mutated, 0) << "no mutated walk failed: the test checks nothing";
}

// A deterministic comparison on one budget: the same seeds, all plain
// against a twentieth plain and the rest mutated.
TEST(GuidedSweep, MutatedTapesReachMoreDistinctStatesThanTheSeedsOwnWalks) {
  const Knobs k = steps(20);
  for (const char* list : {"0:1000", "7000:8000"}) {
    SCOPED_TRACE(list);
    const SeedSet set = seeds(list);
    const Swept plain = guided(k, set, set.size(), 2);
    const Swept mutated = guided(k, set, DefaultGuidedPrefix(set.size()), 2);
    EXPECT_EQ(mutated.Result.Mutated, set.size() - DefaultGuidedPrefix(set.size()));
    EXPECT_GT(mutated.Result.Covered.DistinctStates(), plain.Result.Covered.DistinctStates() * 11 / 10);
  }
}

}  // namespace
}  // namespace explore
