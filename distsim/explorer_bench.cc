// Explorer throughput: seeds per second of the catalogue's walk (sixty steps
// on the three-node quorum cluster), each iteration a fresh seed, so the
// figure includes seeding the generator and building the cluster.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "distsim/explorer.h"

namespace distsim {
namespace {

void BM_ExplorerSeed60Steps(benchmark::State& state) {
  std::int64_t seed = 0;
  std::int64_t steps = 0;
  for (auto _ : state) {
    auto [result, err] = RunExplorer(seed++, 60);
    steps += static_cast<std::int64_t>(result->Steps.size());
    benchmark::DoNotOptimize(result.get());
  }
  state.counters["seeds"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["steps"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExplorerSeed60Steps);

}  // namespace
}  // namespace distsim
