// The sweep engine on many threads: what it gathers must not depend on the
// thread count or the split into shards, and the determinism check must catch
// a run that depends on its thread. Labelled `concurrency` (run under TSan).
#include "explore/sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "explore/progress.h"
#include "explore/report.h"

namespace explore {
namespace {

// Every seed divisible by 7 fails; by 14, with another signature.
SeedOutcome scripted(std::int64_t seed, bool hash) {
  SeedOutcome o;
  o.Seed = seed;
  o.Failed = seed % 7 == 0;
  if (o.Failed) o.Signature = {FailureClass::InvariantViolation, seed % 14 == 0 ? "even N" : "odd N"};
  o.Message = o.Failed ? "seed failed" : "";
  o.Hash = hash ? static_cast<std::uint64_t>(seed) * 31 : 0;
  return o;
}

std::vector<std::int64_t> failedSeeds(const SweepResult& r) {
  std::vector<std::int64_t> out;
  for (const SeedOutcome& o : r.Failures) out.push_back(o.Seed);
  return out;
}

SeedSet seeds(const char* list) {
  auto [set, err] = SeedSet::Parse(list);
  EXPECT_FALSE(err) << err.Message();
  return set;
}

TEST(Sweep, GathersFailuresInSeedOrderForAnyJobCount) {
  const SeedSet set = seeds("100:400,77,0:50");
  std::vector<std::int64_t> want;
  for (std::int64_t p = 0; p < set.size(); ++p) {
    if (set.At(p) % 7 == 0) want.push_back(set.At(p));
  }
  for (int jobs : {1, 2, 5}) {
    SCOPED_TRACE(jobs);
    Progress progress;
    const SweepResult r = Sweep(set, base::Shard{}, jobs, false, scripted, progress);
    EXPECT_EQ(r.SeedsRun, set.size());
    EXPECT_EQ(failedSeeds(r), want);
    EXPECT_EQ(progress.Done.load(), set.size());
    EXPECT_EQ(progress.Failed.load(), static_cast<std::int64_t>(want.size()));
  }
}

TEST(Sweep, ShardsTakeEverySeedExactlyOnce) {
  const SeedSet set = seeds("0:100");
  std::vector<int> runs(100, 0);
  for (std::int64_t i = 0; i < 3; ++i) {
    base::Shard shard{i, 3, "", "test"};
    Progress progress;
    const SweepResult r = Sweep(set, shard, 2, false,
                                [&runs](std::int64_t seed, bool hash) {
                                  ++runs[static_cast<std::size_t>(seed)];  // each seed on one thread only
                                  return scripted(seed, hash);
                                },
                                progress);
    EXPECT_EQ(r.SeedsRun, OwnedCount(100, shard));
  }
  EXPECT_EQ(runs, std::vector<int>(100, 1));
  EXPECT_EQ(OwnedCount(2, base::Shard{2, 3, "", ""}), 0);
  // Near 2^63 nothing may overflow: one shard of as many as there are seeds
  // owns one seed.
  constexpr std::int64_t kMax = INT64_MAX;
  EXPECT_EQ(OwnedCount(kMax, base::Shard{0, kMax, "", ""}), 1);
  EXPECT_EQ(OwnedCount(kMax, base::Shard{kMax - 1, kMax, "", ""}), 1);
  EXPECT_EQ(OwnedCount(kMax, base::Shard{1, 2, "", ""}), kMax / 2);
}

TEST(Sweep, DeterminismCheckCatchesAThreadDependentRun) {
  const SeedSet set = seeds("0:60");
  Progress clean;
  const SweepResult same = Sweep(set, base::Shard{}, 2, true, scripted, clean);
  EXPECT_EQ(failedSeeds(same).size(), 9u);  // 0, 7, ..., 56: only the scripted failures
  EXPECT_EQ(clean.Done.load(), 120);

  // A run that leaks state from run to run, as a model with a hidden
  // global would: its trace depends on what ran before it.
  std::atomic<std::uint64_t> calls{0};
  auto leaky = [&calls](std::int64_t seed, bool hash) {
    SeedOutcome o = scripted(seed, hash);
    o.Hash ^= calls.fetch_add(1) << 20;
    return o;
  };
  Progress progress;
  const SweepResult r = Sweep(set, base::Shard{}, 2, true, leaky, progress);
  ASSERT_EQ(r.Failures.size(), 60u);
  EXPECT_EQ(r.Failures[0].Signature.Class, FailureClass::Determinism);
  EXPECT_EQ(r.Failures[7].Seed, 7);
  EXPECT_EQ(r.Failures[7].Signature.String(), "determinism: two runs of one seed left different traces");
}

// A stop request: the sweep ends on a prefix of the shard's seeds, every one
// of them finished and its failure handed over, in order, for any job count,
// with and without the determinism check.
TEST(Sweep, AStopRequestEndsOnAPrefixOfFinishedSeeds) {
  const SeedSet set = seeds("0:5000");
  for (bool check : {false, true}) {
    for (int jobs : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << "jobs " << jobs << (check ? " checked" : ""));
      std::atomic<int> stop{0};
      std::atomic<std::int64_t> runs{0};
      auto run = [&](std::int64_t seed, bool hash) {
        // Asks to stop partway, as a signal would, from a worker thread.
        if (runs.fetch_add(1) == 700) stop.store(2);
        return scripted(seed, hash);
      };
      std::vector<std::int64_t> handed, positions, ran;
      SweepHooks hooks;
      hooks.OnFailure = [&](std::int64_t position, SeedOutcome& o) {
        handed.push_back(o.Seed);
        positions.push_back(position);
      };
      // Every seed counted as run, and no other, in order, once.
      hooks.OnRun = [&](std::int64_t position, SeedOutcome& o) {
        EXPECT_EQ(o.Seed, set.At(position));
        ran.push_back(position);
      };
      hooks.Stop = &stop;
      Progress progress;
      const SweepResult r = Sweep(set, base::Shard{1, 2, "", ""}, jobs, check, run, progress, hooks);
      EXPECT_TRUE(r.Interrupted);
      EXPECT_TRUE(r.Failures.empty());
      EXPECT_GT(r.SeedsRun, 0);
      EXPECT_LT(r.SeedsRun, 1000);  // far from the 2500 the shard owns
      // Exactly the failures among the shard's first SeedsRun seeds.
      std::vector<std::int64_t> want, wantPositions, wantRan;
      for (std::int64_t k = 0; k < r.SeedsRun; ++k) {
        const std::int64_t pos = 1 + 2 * k;
        wantRan.push_back(pos);
        if (set.At(pos) % 7 == 0) {
          want.push_back(set.At(pos));
          wantPositions.push_back(pos);
        }
      }
      EXPECT_EQ(handed, want);
      EXPECT_EQ(positions, wantPositions);
      EXPECT_EQ(ran, wantRan);
    }
  }
  // A request before the start runs nothing.
  std::atomic<int> early{15};
  SweepHooks hooks;
  hooks.Stop = &early;
  Progress progress;
  const SweepResult none = Sweep(set, base::Shard{}, 2, false, scripted, progress, hooks);
  EXPECT_EQ(none.SeedsRun, 0);
  EXPECT_TRUE(none.Interrupted);
}

TEST(Sweep, RealExplorerReportIsTheSameForOneAndTwoJobs) {
  const Workload& w = *DefaultCatalog().Find("explorer");
  const Knobs k = DefaultKnobs(w);
  const SeedSet set = seeds("0:400");
  auto report = [&](int jobs) {
    Progress progress;
    SweepResult r = Sweep(set, base::Shard{}, jobs, false,
                          [&](std::int64_t seed, bool hash) { return RunSeed(w, k, seed, hash); }, progress);
    SweepSummary s{&w, k, set, "", r.SeedsRun, false, {}, "", {}};
    for (const SeedOutcome& o : r.Failures) s.Failures.Add(set.PositionOf(o.Seed), o);
    return FormatReport(s);
  };
  const std::string one = report(1);
  EXPECT_EQ(report(2), one);
  EXPECT_NE(one.find("seeds run, "), std::string::npos);
}

TEST(ProgressReporter, PrintsPlainLinesOffATerminalAndAClosingLine) {
  Progress p;
  p.Total = 10;
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    ProgressReporter r(p, f, /*terminal=*/false, std::chrono::milliseconds(1));
    for (int i = 0; i < 10; ++i) {
      p.Done.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.Stop();
  }
  std::rewind(f);
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string text(buf, n);
  EXPECT_NE(text.find("\ndone: 10/10 runs (100.0%), 0 failed"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(FormatProgress, RateAndTimeLeft) {
  EXPECT_EQ(FormatProgress(250, 1000, 3, 0.5), "250/1000 runs (25.0%), 3 failed, 500 runs/s, 2s left, 0.5s");
  EXPECT_EQ(FormatProgress(0, 1000, 0, 0.0), "0/1000 runs (0.0%), 0 failed, 0.0s");
  EXPECT_EQ(FormatProgress(1000, 1000, 0, 2.0), "1000/1000 runs (100.0%), 0 failed, 500 runs/s, 2.0s");
}

}  // namespace
}  // namespace explore
