// Coverage is checked against what the runs themselves say: a walk's step
// log (its promotions, the steps that name a node), the union of the runs'
// states, and a curve that only grows; and adding the same runs in the same
// order must give the same report and page.
#include "explore/coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/format.h"
#include "explore/run.h"

namespace explore {
namespace {

std::int64_t total(const std::map<std::string, std::int64_t>& m) {
  std::int64_t n = 0;
  for (const auto& [name, count] : m) n += count;
  return n;
}

TEST(Coverage, AnExplorerWalkCountsWhatItsStepLogShows) {
  const Workload& w = *DefaultCatalog().Find("explorer");
  const Knobs k = DefaultKnobs(w);
  // Seed 8 breaks the committed prefix with a hole in r2's log; seed 1 passes.
  for (std::int64_t seed : {1, 8, 25}) {
    SCOPED_TRACE(seed);
    const RunCoverage c = CoverRun(w, k, seed);
    const ExplorerRun run = RecordExplorer(seed, k.Steps);
    const auto& steps = run.Result->Steps;
    EXPECT_EQ(total(c.RoleEvents), static_cast<std::int64_t>(steps.size()));
    std::int64_t promotions = 0;
    for (const distsim::RandomStep& s : steps) promotions += s.Event == distsim::RandomEvent::Promote && !s.Subject.empty();
    if (run.Result->StepFailed && steps.back().Event == distsim::RandomEvent::Promote) --promotions;
    EXPECT_EQ(c.Promotions, promotions);
    EXPECT_LE(c.States.size(), steps.size());
    EXPECT_TRUE(std::is_sorted(c.States.begin(), c.States.end()));
    EXPECT_EQ(c.Ties, 0);
    std::int64_t rejected = 0;
    for (const auto& [reason, n] : c.Fences) rejected += n;
    EXPECT_EQ(rejected, static_cast<std::int64_t>(run.Result->Cluster->Rejected.size()));
  }
  EXPECT_GT(CoverRun(w, k, 8).Holes, 0);
}

TEST(Coverage, ASweepCountsTheUnionOfItsRunsAndItsCurveOnlyGrows) {
  for (const char* name : {"explorer", "commit-safety"}) {
    SCOPED_TRACE(name);
    const Workload& w = *DefaultCatalog().Find(name);
    const Knobs k = DefaultKnobs(w);
    Coverage a, b;
    std::set<std::uint64_t> all;
    std::int64_t promotions = 0;
    for (std::int64_t seed = 0; seed < 40; ++seed) {
      const RunCoverage c = CoverRun(w, k, seed);
      all.insert(c.States.begin(), c.States.end());
      promotions += c.Promotions;
      a.Add(c);
      b.Add(CoverRun(w, k, seed));
    }
    EXPECT_EQ(a.DistinctStates(), static_cast<std::int64_t>(all.size()));
    EXPECT_EQ(a.Totals().Promotions, promotions);
    ASSERT_EQ(a.Curve().size(), 40u);
    for (std::size_t i = 1; i < a.Curve().size(); ++i) {
      EXPECT_EQ(a.Curve()[i].first, static_cast<std::int64_t>(i) + 1);
      EXPECT_GE(a.Curve()[i].second, a.Curve()[i - 1].second);
    }
    EXPECT_EQ(a.Curve().back().second, a.DistinctStates());
    EXPECT_EQ(a.Report(), b.Report());
    EXPECT_EQ(a.Page("t"), b.Page("t"));
    EXPECT_EQ(a.Report().rfind(base::Sprintf("coverage: 40 runs reached %d distinct cluster states", all.size()), 0), 0u);
  }
}

// Coverage is of the runs as the sweep ran them: a seed that a variant or
// the progress check changes reaches other states under it, the walk
// CoverRun counts is the one the run's own rules give, and watching a run
// does not change it.
TEST(Coverage, FollowsTheRunsRules) {
  const struct {
    const char* workload;
    const char* knob;
    const char* value;
  } rows[] = {
      {"explorer", "variant", "barrier-holds-prefix"},
      {"commit-safety", "check", "progress"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.workload) + " --" + row.knob + " " + row.value);
    const Workload& w = *DefaultCatalog().Find(row.workload);
    const Knobs plain = DefaultKnobs(w);
    Knobs ruled = plain;
    ASSERT_FALSE(SetKnob(w, row.knob, row.value, ruled));
    int differ = 0;
    for (std::int64_t seed = 0; seed < 40; ++seed) {
      const RunCoverage a = CoverRun(w, plain, seed);
      const RunCoverage b = CoverRun(w, ruled, seed);
      if (a.States != b.States) ++differ;
      // Watched or not, the run is the same, hash and verdict.
      RunCoverage watched;
      const SeedOutcome seen = RunSeed(w, ruled, seed, true, &watched);
      const SeedOutcome unseen = RunSeed(w, ruled, seed, true);
      EXPECT_EQ(seen.Hash, unseen.Hash) << "seed " << seed;
      EXPECT_EQ(seen.Signature, unseen.Signature) << "seed " << seed;
      EXPECT_EQ(watched.States, b.States) << "seed " << seed;
      if (w.Sim == nullptr) {
        ExplorerCoverage watch;
        RecordExplorer(seed, ruled.Steps, &watch, ruled.Rules);
        EXPECT_EQ(watch.Take().States, b.States) << "seed " << seed;
      }
    }
    EXPECT_GT(differ, 0) << "the rules changed no run's coverage: they were not applied";
  }
}

// Past its exact bound a Coverage estimates, says so, and stays what the
// runs decide: the same report for the same runs, within 2% of the exact
// count, and a curve thinned to its bound whose points agree with the exact
// count up to the bound. Synthetic runs of 40 states drawn from 150,000 give
// about a hundred thousand distinct states for a bound of 1,000.
TEST(Coverage, PastItsExactBoundEstimatesAndSaysSo) {
  constexpr std::int64_t kRuns = 5000;
  Coverage a(1000), b(1000), exact(0);
  a.Expect(kRuns);
  exact.Expect(kRuns);
  std::set<std::uint64_t> all;
  std::int64_t atTenth = 0;
  std::uint64_t x = 12345;
  for (std::int64_t run = 1; run <= kRuns; ++run) {
    RunCoverage c;
    for (int i = 0; i < 40; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      c.States.push_back((x >> 33) % 150000 * 0x9e3779b97f4a7c15ULL);
    }
    std::sort(c.States.begin(), c.States.end());
    c.States.erase(std::unique(c.States.begin(), c.States.end()), c.States.end());
    all.insert(c.States.begin(), c.States.end());
    a.Add(c);
    b.Add(c);
    exact.Add(c);
    if (run == kRuns - kRuns / 10) atTenth = static_cast<std::int64_t>(all.size());
  }
  const auto n = static_cast<std::int64_t>(all.size());
  EXPECT_FALSE(exact.Estimated());
  EXPECT_EQ(exact.DistinctStates(), n);
  EXPECT_EQ(exact.Report().rfind(base::Sprintf("coverage: %d runs reached %d distinct cluster states (%d of them in "
                                               "the last tenth of the runs)\n",
                                               kRuns, n, n - atTenth),
                                 0),
            0u)
      << exact.Report();
  ASSERT_TRUE(a.Estimated());
  EXPECT_NEAR(static_cast<double>(a.DistinctStates()), static_cast<double>(n), 0.02 * static_cast<double>(n));
  EXPECT_EQ(a.Report(), b.Report());
  EXPECT_EQ(a.Report().rfind(base::Sprintf("coverage: %d runs reached about %d distinct cluster states", kRuns,
                                           a.DistinctStates()),
                             0),
            0u)
      << a.Report();
  EXPECT_NE(a.Report().find("estimated"), std::string::npos);
  EXPECT_NE(a.Page("t").find("about " + std::to_string(a.DistinctStates()) + " (estimated)"), std::string::npos);
  const auto curve = a.Curve();
  const auto exactCurve = exact.Curve();
  EXPECT_LE(curve.size(), kCurvePoints);
  EXPECT_EQ(curve.back(), std::make_pair(kRuns, a.DistinctStates()));
  for (std::size_t i = 0; i < curve.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(curve[i].first, curve[i - 1].first);
      EXPECT_GE(curve[i].second, curve[i - 1].second);
    }
    const auto same = std::find_if(exactCurve.begin(), exactCurve.end(),
                                   [&](const auto& p) { return p.first == curve[i].first; });
    ASSERT_NE(same, exactCurve.end());
    if (same->second <= 1000) {
      EXPECT_EQ(curve[i].second, same->second);
    }
  }
}

TEST(Coverage, ThePageIsSelfContainedAndEscapesItsTitle) {
  Coverage c;
  c.Add(CoverRun(*DefaultCatalog().Find("explorer"), DefaultKnobs(*DefaultCatalog().Find("explorer")), 8));
  const std::string page = c.Page("a <b> & \"c\"");
  EXPECT_NE(page.find("<title>a &lt;b&gt; &amp; &quot;c&quot;</title>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  EXPECT_NE(page.find("data-points=\"1\""), std::string::npos);
}

}  // namespace
}  // namespace explore
