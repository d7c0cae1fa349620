// Costs: a summary's percentiles and means are exact over the writes added
// and do not depend on how runs were split and merged; a run's cost counts
// what the run did (every accepted write committed, discarded or left).
#include "explore/cost.h"

#include <gtest/gtest.h>

#include "explore/workload.h"

namespace explore {
namespace {

RunCost runWith(std::vector<std::uint64_t> latencies, std::int64_t uncommitted, std::int64_t messages) {
  RunCost c;
  c.Committed = static_cast<std::int64_t>(latencies.size());
  c.Uncommitted = uncommitted;
  c.Messages = messages;
  c.Latencies = std::move(latencies);
  return c;
}

TEST(CostSummary, PercentilesAreExactAndMergingDoesNotMoveThem) {
  // 100 writes: 1..100, one each, over three runs.
  std::vector<std::uint64_t> a, b, c;
  for (std::uint64_t l = 1; l <= 100; ++l) (l % 3 == 0 ? a : l % 3 == 1 ? b : c).push_back(l);
  CostSummary whole;
  for (const auto& run : {runWith(a, 1, 10), runWith(b, 0, 20), runWith(c, 2, 30)}) whole.Add(run);
  EXPECT_EQ(whole.Runs, 3);
  EXPECT_EQ(whole.Committed, 100);
  EXPECT_EQ(whole.Uncommitted, 3);
  EXPECT_DOUBLE_EQ(whole.MeanLatency(), 50.5);
  EXPECT_EQ(whole.LatencyPercentile(0.99), 99u);
  EXPECT_EQ(whole.LatencyPercentile(0.5), 50u);
  EXPECT_EQ(whole.LatencyPercentile(1.0), 100u);
  EXPECT_DOUBLE_EQ(whole.MessagesPerCommit(), 0.6);

  CostSummary left, right;
  left.Add(runWith(c, 2, 30));
  right.Add(runWith(a, 1, 10));
  right.Add(runWith(b, 0, 20));
  left.Merge(right);
  EXPECT_EQ(left, whole);

  const CostSummary none;
  EXPECT_EQ(none.MeanLatency(), 0);
  EXPECT_EQ(none.LatencyPercentile(0.99), 0u);
  EXPECT_EQ(none.MessagesPerCommit(), 0);
}

// Every write a run accepted is counted once, as committed (with a
// latency), discarded or left uncommitted; the explorer counts each
// delivery attempt as a message and the simulator each send.
TEST(RunCost, CountsEveryAcceptedWriteOnce) {
  struct Case {
    const char* workload;
    std::int64_t seed;
    std::vector<std::pair<std::string, std::string>> knobs;
  };
  const std::vector<Case> cases = {
      {"explorer", 5, {{"check", "progress"}}},
      {"explorer", 390, {{"variant", "promote-discards"}}},
      {"commit-safety", 0, {{"check", "progress"}}},
      {"commit-safety", 2025, {{"jitter-max", "8"}, {"variant", "promote-discards,redrive-tail"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.workload) + " " + std::to_string(c.seed));
    const Workload& w = *DefaultCatalog().Find(c.workload);
    Knobs k = DefaultKnobs(w);
    for (const auto& [name, value] : c.knobs) ASSERT_FALSE(SetKnob(w, name, value, k));
    const SeedOutcome o = RunSeed(w, k, c.seed, false);
    const RunCost& cost = o.Cost;
    EXPECT_GT(cost.Committed, 0);
    EXPECT_EQ(static_cast<std::int64_t>(cost.Latencies.size()), cost.Committed) << "every commit is timed";
    EXPECT_GT(cost.Messages, 2 * cost.Committed) << "each commit took an entry and a barrier at least";
  }
}

}  // namespace
}  // namespace explore
