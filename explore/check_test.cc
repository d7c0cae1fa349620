// The search is checked against the plainest thing that can be right: every
// draw tape of a walk, enumerated one by one and each run through the
// explorer itself from the start. Both must reach the same states at each
// depth and find the same failures at the same shortest length, and the
// search's walks must replay to their failures. The starts are a few steps
// into known failing walks, so that failures lie within a depth that brute
// force can cover; one start is under a variant, which both must follow.
#include "explore/check.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "distsim/explorer.h"
#include "distsim/fingerprint.h"
#include "distsim/variant.h"
#include "explore/cex.h"
#include "explore/check_testing.h"
#include "explore/run.h"
#include "explore/symmetry.h"
#include "explore/workload.h"

namespace explore {
namespace {

using Walk = std::vector<std::vector<int>>;

std::vector<int> flat(const Walk& w) {
  std::vector<int> out;
  for (const std::vector<int>& step : w) out.insert(out.end(), step.begin(), step.end());
  return out;
}

// The cluster after walking prefix from the explorer's start under variants.
std::unique_ptr<distsim::Cluster> after(const Walk& prefix, const distsim::VariantSet& variants = {}) {
  ExplorerRun run =
      ReplayExplorer(0, static_cast<int>(prefix.size()), flat(prefix), nullptr, distsim::RunRules{variants});
  EXPECT_FALSE(run.Err) << run.Err.Message();
  return std::move(run.Result->Cluster);
}

// Every tape, in odometer order: the prefix's draws as given, then each
// later draw from 0 up to its bound, learnt as the walk makes it.
class everyTape final : public distsim::RandomDraws {
 public:
  explicit everyTape(std::vector<int> fixed) : fixed_(std::move(fixed)) {}
  void Begin() {
    values_.clear();
    bounds_.clear();
  }
  int Intn(int n) override {
    const std::size_t i = values_.size();
    const int v = i < fixed_.size() ? fixed_[i] : i < next_.size() ? next_[i] : 0;
    values_.push_back(v);
    bounds_.push_back(i < fixed_.size() ? 1 : n);
    return v;
  }
  bool Next() {
    for (std::size_t i = values_.size(); i-- > fixed_.size();) {
      if (values_[i] + 1 < bounds_[i]) {
        next_.assign(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        ++next_[i];
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<int> fixed_;
  std::vector<int> next_;
  std::vector<int> values_;
  std::vector<int> bounds_;
};

// The fingerprints of the states each step of a walk reaches (unless it fails there).
class reached final : public distsim::StepObserver {
 public:
  reached(int skip, std::vector<std::set<std::uint64_t>>& byDepth) : skip_(skip), byDepth_(byDepth) {}
  void OnStep(const distsim::StepReport& r) override {
    const int depth = r.Step.Step - skip_ + 1;
    if (depth < 1 || r.Err || r.Violated != nullptr) return;
    std::uint64_t fp = distsim::Fingerprint(r.After, distsim::StateIdentity::Explorer);
    byDepth_[static_cast<std::size_t>(depth)].insert(fp == 0 ? 1 : fp);
  }

 private:
  int skip_;
  std::vector<std::set<std::uint64_t>>& byDepth_;
};

struct bruteForce {
  std::vector<std::set<std::uint64_t>> firstAt;  // states whose shortest walk has d steps
  std::map<std::string, int> shortest;           // signature -> fewest steps after the prefix
};

bruteForce enumerate(const Walk& prefix, int depth, const distsim::VariantSet& variants) {
  const int skip = static_cast<int>(prefix.size());
  std::vector<std::set<std::uint64_t>> byDepth(static_cast<std::size_t>(depth) + 1);
  byDepth[0].insert(distsim::Fingerprint(*after(prefix, variants), distsim::StateIdentity::Explorer));
  bruteForce out;
  everyTape tapes(flat(prefix));
  reached watch(skip, byDepth);
  do {
    tapes.Begin();
    auto [result, err] = distsim::RunExplorerFromDraws(0, skip + depth, tapes, &watch, distsim::RunRules{variants});
    const Verdict v = ExplorerVerdict(*result, err);
    if (!v.Failed) continue;
    const int steps = static_cast<int>(result->Steps.size()) - skip;
    auto [it, added] = out.shortest.try_emplace(v.Signature.String(), steps);
    if (!added) it->second = std::min(it->second, steps);
  } while (tapes.Next());
  std::set<std::uint64_t> before;
  for (const std::set<std::uint64_t>& at : byDepth) {
    std::set<std::uint64_t> fresh;
    for (std::uint64_t fp : at) {
      if (!before.count(fp)) fresh.insert(fp);
    }
    before.insert(fresh.begin(), fresh.end());
    out.firstAt.push_back(std::move(fresh));
  }
  return out;
}

// Starts two steps into the shortest walks of the explorer's
// committed-prefix violation and of a refused catch-up (both 5 steps long,
// from `clusterexplore check explorer --depth 5`).
const Walk kViolationPrefix = {{0, 0}, {4, 0}};
const Walk kRefusalPrefix = {{0, 0}, {2, 0, 0}};

distsim::VariantSet variantsNamed(std::string_view names) {
  auto [set, err] = distsim::ParseVariants(names);
  EXPECT_FALSE(err) << err.Message();
  return set;
}

TEST(CheckExplorer, FindsWhatEveryTapeFindsAtTheSameDepth) {
  constexpr int kDepth = 3;
  const struct {
    Walk prefix;
    distsim::VariantSet variants;
    // Run under the sanitizers too. They make the brute force some twenty
    // times slower, and the two plain starts run the same code: one of
    // them, with the start under a variant, covers it.
    bool sanitized;
  } rows[] = {
      {kViolationPrefix, {}, true},
      {kRefusalPrefix, {}, false},
      // resend-unacked changes what a tick does after the cut link, so a
      // search whose states lost their variants parts from the tapes at
      // the first depth.
      {kRefusalPrefix, variantsNamed("resend-unacked"), true},
  };
  for (const auto& [prefix, variants, sanitized] : rows) {
    if (BLOCKCHECK_SANITIZED && !sanitized) continue;
    SCOPED_TRACE(::testing::PrintToString(prefix) + " under " + distsim::FormatVariants(variants));
    const bruteForce want = enumerate(prefix, kDepth, variants);
    ASSERT_FALSE(want.shortest.empty()) << "no failure within reach: the test checks nothing";

    const auto start = after(prefix, variants);
    std::vector<std::set<std::uint64_t>> got(kDepth + 1);
    CheckOptions o;
    o.Depth = kDepth;
    o.Start = start.get();
    o.OnState = [&got](int depth, std::uint64_t fp) { got[static_cast<std::size_t>(depth)].insert(fp); };
    auto [res, err] = CheckExplorer(o);
    ASSERT_FALSE(err) << err.Message();
    for (int d = 0; d <= kDepth; ++d) {
      EXPECT_EQ(got[static_cast<std::size_t>(d)], want.firstAt[static_cast<std::size_t>(d)]) << "depth " << d;
      EXPECT_EQ(res.Depths[static_cast<std::size_t>(d)].Distinct,
                static_cast<std::int64_t>(want.firstAt[static_cast<std::size_t>(d)].size()));
    }

    std::map<std::string, int> found;
    for (const ShortestFailure& f : res.Failures) {
      found[f.Signature.String()] = f.Depth;
      // The walk, after the prefix, fails with its signature at its last step.
      Walk whole = prefix;
      whole.insert(whole.end(), f.Draws.begin(), f.Draws.end());
      const int steps = static_cast<int>(whole.size());
      const ExplorerRun run = ReplayExplorer(0, steps, flat(whole), nullptr, distsim::RunRules{variants});
      const Verdict v = ExplorerVerdict(*run.Result, run.Err);
      EXPECT_EQ(v.Signature, f.Signature);
      EXPECT_EQ(static_cast<int>(run.Result->Steps.size()), steps);
    }
    EXPECT_EQ(found, want.shortest);
  }
}

// The explorer identity counts states that differ only in their past once:
// searched with the full identity beside it, from each start of the
// brute-force test, it finds the same signatures at the same shortest
// depths in fewer states. (From the explorer's start the same holds to
// depth 6; docs/check.md gives the figures.)
TEST(CheckExplorer, TheExplorerIdentityFindsWhatTheFullIdentityFinds) {
  const auto shortest = [](const CheckResult& r) {
    std::map<std::string, int> out;
    for (const ShortestFailure& f : r.Failures) out[f.Signature.String()] = f.Depth;
    return out;
  };
  const struct {
    Walk prefix;
    distsim::VariantSet variants;
    bool sanitized;  // run under the sanitizers too (the plain starts run the same code)
  } rows[] = {
      {kViolationPrefix, {}, true},
      {kRefusalPrefix, {}, false},
      {kRefusalPrefix, variantsNamed("resend-unacked"), true},
  };
  for (const auto& [prefix, variants, sanitized] : rows) {
    if (BLOCKCHECK_SANITIZED && !sanitized) continue;
    SCOPED_TRACE(::testing::PrintToString(prefix) + " under " + distsim::FormatVariants(variants));
    const auto start = after(prefix, variants);
    CheckOptions o;
    o.Depth = 3;
    o.Start = start.get();
    o.Identity = distsim::StateIdentity::Full;
    auto [full, fullErr] = CheckExplorer(o);
    ASSERT_FALSE(fullErr) << fullErr.Message();
    o.Identity = distsim::StateIdentity::Explorer;
    auto [reduced, reducedErr] = CheckExplorer(o);
    ASSERT_FALSE(reducedErr) << reducedErr.Message();
    ASSERT_FALSE(full.Failures.empty()) << "no failure within reach: the test checks nothing";
    EXPECT_EQ(shortest(reduced), shortest(full));
    EXPECT_LT(reduced.DistinctStates, full.DistinctStates);
  }
}

// What is reported, times aside: the per-depth counts and each failure.
void expectSameReport(const CheckResult& a, const CheckResult& b) {
  ASSERT_EQ(a.Depths.size(), b.Depths.size());
  for (std::size_t d = 0; d < a.Depths.size(); ++d) {
    const DepthStats& x = a.Depths[d];
    const DepthStats& y = b.Depths[d];
    EXPECT_EQ(std::vector<std::int64_t>({x.Transitions, x.States, x.Distinct, x.Violations, x.Refusals}),
              std::vector<std::int64_t>({y.Transitions, y.States, y.Distinct, y.Violations, y.Refusals}))
        << "depth " << d;
  }
  EXPECT_EQ(a.TransitionsByKind, b.TransitionsByKind);
  ASSERT_EQ(a.Failures.size(), b.Failures.size());
  for (std::size_t f = 0; f < a.Failures.size(); ++f) {
    EXPECT_EQ(a.Failures[f].Signature, b.Failures[f].Signature);
    EXPECT_EQ(a.Failures[f].Depth, b.Failures[f].Depth);
    EXPECT_EQ(a.Failures[f].Draws, b.Failures[f].Draws);
    EXPECT_EQ(a.Failures[f].Count, b.Failures[f].Count);
  }
}

// What is reported does not depend on how many jobs searched.
TEST(CheckExplorer, TheSameReportForAnyNumberOfJobs) {
  const auto start = after(kViolationPrefix);
  std::vector<CheckResult> results;
  for (int jobs : {1, 2, 3}) {
    CheckOptions o;
    o.Depth = 4;
    o.Jobs = jobs;
    o.Start = start.get();
    auto [res, err] = CheckExplorer(o);
    ASSERT_FALSE(err) << err.Message();
    results.push_back(std::move(res));
  }
  ASSERT_FALSE(results[0].Failures.empty());
  std::int64_t transitions = 0, byKind = 0;
  for (const DepthStats& d : results[0].Depths) transitions += d.Transitions;
  for (const auto& [kind, n] : results[0].TransitionsByKind) byKind += n;
  EXPECT_EQ(byKind, transitions);
  EXPECT_EQ(results[0].TransitionsByKind.size(), 10u);  // every kind of step was tried
  for (std::size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    expectSameReport(results[0], results[i]);
  }
}

// A search under a variant searches that protocol from its first state to
// its last: commit-in-order removes the commit-order violation whose
// shortest walk from the explorer's start is 5 steps long, which the default
// search to the same depth finds. Its report is the same for any number of
// jobs, and its counterexample files replay under the variant.
// Searched from two steps into the shortest committed-prefix violation, so
// that three steps reach it: cheap enough for the sanitizer builds, and the
// same walks a search from the start meets at depth 5.
TEST(CheckExplorer, AVariantHoldsForTheWholeSearch) {
  const std::string committedAbove = "pending lsn N marked committed above coordinator committed lsn N";
  const auto signatures = [](const CheckResult& r) {
    std::map<std::string, int> out;
    for (const ShortestFailure& f : r.Failures) out[f.Signature.Text] = f.Depth;
    return out;
  };
  const auto plainStart = after(kViolationPrefix);
  CheckOptions plain;
  plain.Depth = 3;
  plain.Jobs = 2;
  plain.Start = plainStart.get();
  auto [def, defErr] = CheckExplorer(plain);
  ASSERT_FALSE(defErr) << defErr.Message();
  EXPECT_EQ(signatures(def).count(committedAbove), 1u) << "the default protocol no longer fails: the test checks nothing";

  const distsim::VariantSet inOrder = variantsNamed("commit-in-order");
  const auto inOrderStart = after(kViolationPrefix, inOrder);
  std::vector<CheckResult> results;
  for (int jobs : {1, 2}) {
    CheckOptions o = plain;
    o.Jobs = jobs;
    o.Start = inOrderStart.get();
    o.Variants = inOrder;
    auto [res, err] = CheckExplorer(o);
    ASSERT_FALSE(err) << err.Message();
    results.push_back(std::move(res));
  }
  EXPECT_EQ(signatures(results[0]).count(committedAbove), 0u);
  EXPECT_EQ(results[0].CompleteDepth, 3);
  expectSameReport(results[0], results[1]);

  // The refused catch-up survives the variant. Its walk, after the prefix,
  // is a walk from the explorer's start: its counterexample replays under
  // the variant and says so.
  const auto refusalStart = after(kRefusalPrefix, inOrder);
  CheckOptions refusals = plain;
  refusals.Start = refusalStart.get();
  refusals.Variants = inOrder;
  auto [refused, refusedErr] = CheckExplorer(refusals);
  ASSERT_FALSE(refusedErr) << refusedErr.Message();
  const Workload* explorer = DefaultCatalog().Find("explorer");
  ASSERT_NE(explorer, nullptr);
  ASSERT_FALSE(refused.Failures.empty()) << "no failure to write: the counterexample half checks nothing";
  for (ShortestFailure f : refused.Failures) {
    SCOPED_TRACE(f.Signature.String());
    f.Draws.insert(f.Draws.begin(), kRefusalPrefix.begin(), kRefusalPrefix.end());
    f.Depth += static_cast<int>(kRefusalPrefix.size());
    auto [cex, err] = CounterexampleOf(f, *explorer, inOrder);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cex.K.Rules.Variants, inOrder);
    EXPECT_NE(FormatCounterexample(cex).find("\nvariant commit-in-order\n"), std::string::npos);
  }

  // A start of the caller's runs under its own variants; others are refused.
  CheckOptions other;
  other.Depth = 1;
  other.Start = plainStart.get();
  other.Variants = inOrder;
  EXPECT_EQ(CheckExplorer(other).second.Message(), "variants commit-in-order: the start runs under none");
}

TEST(CheckExplorer, ABoundStopsTheSearchAndSaysWhereAndWhich) {
  struct Case {
    const char* name;
    CheckOptions o;
    int completeDepth;   // every walk this long was searched
    bool lastComplete;   // the bound was met as the last depth ended
    std::string stopped;
  };
  CheckOptions states;
  states.Depth = 4;
  states.Jobs = 2;
  states.MaxStates = 1000;  // depth 2 ends at 236 states, depth 3 at 2701
  CheckOptions memory;
  memory.Depth = 4;
  memory.MaxMemoryBytes = 1;  // met by the start's own bytes
  // A memory bound far above what the search takes is not met: the tables'
  // bytes are counted down as a depth's claims are freed, once.
  CheckOptions ample;
  ample.Depth = 6;  // depth 5 keeps its claims: a depth follows
  ample.MaxMemoryBytes = std::uint64_t{1} << 30;
  ample.MaxStates = 40000;  // depth 4 ends at 30206 states
  for (const Case& c : {Case{"states", states, 2, false, "the bound of 1000 distinct states"},
                        Case{"memory", memory, 1, true, "the memory bound of 1 MiB"},
                        Case{"ample memory", ample, 4, false, "the bound of 40000 distinct states"}}) {
    SCOPED_TRACE(c.name);
    auto [res, err] = CheckExplorer(c.o);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res.Stopped, c.stopped);
    EXPECT_EQ(res.CompleteDepth, c.completeDepth);
    ASSERT_EQ(static_cast<int>(res.Depths.size()), c.completeDepth + (c.lastComplete ? 1 : 2));
    EXPECT_EQ(res.Depths.back().Complete, c.lastComplete);
    const std::string summary = FormatCheckSummary(res, 1, 0);
    EXPECT_NE(summary.find(base::Sprintf("stopped by %s %s depth %d; every walk of up to %d steps was searched\n",
                                         c.stopped, c.lastComplete ? "after" : "inside", res.Depths.back().Depth,
                                         c.completeDepth)),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find(base::Sprintf("no violation within %d steps\n", c.completeDepth)), std::string::npos);
  }
  CheckOptions bad;
  bad.Depth = 0;
  EXPECT_EQ(CheckExplorer(bad).second.Message(), "depth 0 out of range 1..64");
}

// Under --symmetry a state and its mirror are counted once, and each
// failure's mirror is reported from a walk of its own: from the explorer's
// start to depth 5, the first depth with failures, it reports the plain
// search's signatures at the same shortest depths in fewer states, and
// every walk, mirrors included, replays to its signature. (The same holds
// to depth 6; docs/check.md has the figures.) Too slow for the sanitizer
// builds, which run the mirror's unit test below.
TEST(CheckExplorer, SymmetryFindsWhatThePlainSearchFinds) {
  if (BLOCKCHECK_SANITIZED) GTEST_SKIP() << "two depth-5 searches";
  const auto shortest = [](const CheckResult& r) {
    std::map<std::string, int> out;
    for (const ShortestFailure& f : r.Failures) out[f.Signature.String()] = f.Depth;
    return out;
  };
  CheckOptions o;
  o.Depth = 5;
  o.Jobs = 2;
  auto [plain, plainErr] = CheckExplorer(o);
  ASSERT_FALSE(plainErr) << plainErr.Message();
  o.Symmetry = true;
  auto [reduced, reducedErr] = CheckExplorer(o);
  ASSERT_FALSE(reducedErr) << reducedErr.Message();
  ASSERT_FALSE(plain.Failures.empty());
  EXPECT_EQ(shortest(reduced), shortest(plain));
  EXPECT_LT(reduced.DistinctStates, plain.DistinctStates);
  const Workload* explorer = DefaultCatalog().Find("explorer");
  ASSERT_NE(explorer, nullptr);
  for (const ShortestFailure& f : reduced.Failures) {
    EXPECT_FALSE(CounterexampleOf(f, *explorer).second) << f.Signature.String();
  }
  // A state and its mirror are not the same bytes: whichever a job reaches
  // first, the one the earliest walk reached is expanded, so the report
  // does not depend on the jobs (compared at depth 4, a tenth of the cost).
  o.Depth = 4;
  std::vector<CheckResult> byJobs;
  for (int jobs : {1, 2}) {
    o.Jobs = jobs;
    auto [r, err] = CheckExplorer(o);
    ASSERT_FALSE(err) << err.Message();
    byJobs.push_back(std::move(r));
  }
  expectSameReport(byJobs[0], byJobs[1]);
}

// A walk's mirror makes the mirrored steps: the two refused catch-ups of
// the explorer's shortest failures are each other's mirror. A start that is
// not its own mirror is refused.
TEST(CheckExplorer, AMirroredWalkActsOnTheOtherReplica) {
  const auto start = distsim::NewExplorerCluster();
  const ReplicaSwap swap = ReplicasOf(*start);
  ASSERT_EQ(swap.A + "," + swap.B, "r1,r2");
  // commit, cut p->r1 (p twice: the pair's fallback), tick 3, stop p, catch r1 up.
  const Walk walk = {{0, 0}, {2, 0, 0}, {1, 2}, {4, 0}, {8, 0}};
  const Workload* explorer = DefaultCatalog().Find("explorer");
  ASSERT_NE(explorer, nullptr);
  auto [mirror, err] = MirrorWalk(*start, walk, swap);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(mirror.size(), walk.size());
  const auto replayed = [&](const Walk& w) {
    const ExplorerRun run = ReplayExplorer(0, static_cast<int>(w.size()), flat(w), nullptr, {});
    std::string details;
    for (const distsim::RandomStep& s : run.Result->Steps) details += s.Detail + ";";
    return details + ExplorerVerdict(*run.Result, run.Err).Signature.String();
  };
  EXPECT_EQ(replayed(walk), "block=1 lsn=1;p->r1;ticks=3;p;r1:1..1;step refusal: catch-up of r1 refused: primary p is stopped");
  EXPECT_EQ(replayed(mirror),
            "block=1 lsn=1;p->r2;ticks=3;p;r2:1..1;step refusal: catch-up of r2 refused: primary p is stopped");

  const auto lopsided = after({{2, 0, 0}});
  CheckOptions o;
  o.Depth = 1;
  o.Start = lopsided.get();
  o.Symmetry = true;
  EXPECT_EQ(CheckExplorer(o).second.Message(), "symmetry: the start is not its own mirror (r1 and r2 differ)");
}

// A thread the system refuses is an error the caller can report, not an
// abort: the jobs already started stop and are joined first.
TEST(CheckExplorer, AThreadTheSystemRefusesIsAnError) {
  const auto saved = internal::StartThread;
  internal::StartThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  CheckOptions o;
  o.Depth = 4;  // depth 3's states fill more than one block: two jobs share depth 4
  o.Jobs = 2;
  auto [res, err] = CheckExplorer(o);
  internal::StartThread = saved;
  EXPECT_EQ(err.Message(), "cannot start search thread 2 of 2: thread: " +
                               std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

}  // namespace
}  // namespace explore
