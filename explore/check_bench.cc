// The exhaustive search's rate beside the plain explorer's, in one run: the
// explorer's 60-step walks give steps per second (its baseline), the search
// distinct states and transitions per second at one and two jobs (wall
// clock, since the point of a second job is to finish sooner). The search
// to depth 4 finds 41,291 states in 144,537 transitions; its last depth
// holds nine tenths of them and keeps both jobs busy.
#include <benchmark/benchmark.h>

#include "distsim/random.h"
#include "explore/check.h"

namespace explore {
namespace {

void BM_ExplorerSteps(benchmark::State& state) {
  std::int64_t seed = 0;
  std::int64_t steps = 0;
  for (auto _ : state) {
    auto [result, err] = distsim::RunRandomScenario(seed++, 60);
    steps += static_cast<std::int64_t>(result->Steps.size());
    benchmark::DoNotOptimize(err);
  }
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

void BM_CheckExplorer(benchmark::State& state) {
  CheckOptions o;
  o.Depth = 4;
  o.Jobs = static_cast<int>(state.range(0));
  std::int64_t distinct = 0;
  std::int64_t transitions = 0;
  for (auto _ : state) {
    auto [result, err] = CheckExplorer(o);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    distinct += result.DistinctStates;
    for (const DepthStats& d : result.Depths) transitions += d.Transitions;
  }
  state.counters["distinct/s"] = benchmark::Counter(static_cast<double>(distinct), benchmark::Counter::kIsRate);
  state.counters["transitions/s"] = benchmark::Counter(static_cast<double>(transitions), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ExplorerSteps)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckExplorer)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace explore
