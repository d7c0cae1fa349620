// The random-seed group: the random explorer over fifteen fixed seeds, each a
// parallel sub-scenario with its own cluster and generator, so that a failing
// seed is named in the report and can be rerun alone ("seed_34$").
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "clustercheck/catalogue.h"
#include "distsim/explorer.h"
#include "runner/runner.h"

namespace clustercheck {
namespace {

// The decimal text of v; names the seed sub-scenarios.
std::string itoa64(std::int64_t v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Work on the unsigned magnitude so that the most negative value needs no
  // positive counterpart.
  std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  while (magnitude > 0) {
    out += static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  if (negative) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

void TestRandomScenarioSeeds(runner::T& t) {
  constexpr std::int64_t kSeeds[] = {1, 2, 3, 4, 5, 11, 21, 34, 55, 89, 101, 202, 303, 404, 505};
  constexpr int kSteps = 60;
  for (const std::int64_t seed : kSeeds) {
    t.Run("seed_" + itoa64(seed), [seed](runner::T& sub) {
      sub.Parallel();
      auto [result, err] = distsim::RunExplorer(seed, kSteps);
      if (err) sub.Fatal(err);
    });
  }
}

constexpr runner::Scenario kRandomSeedScenarios[] = {
    RUNNER_SCENARIO(TestRandomScenarioSeeds),
};

}  // namespace

std::span<const runner::Scenario> RandomSeedScenarios() { return kRandomSeedScenarios; }

}  // namespace clustercheck
