// Sweep throughput at one and two jobs, for the explorer and the
// commit-safety workload: the baseline (one job) is measured in the same run
// as what is judged against it (two jobs). Wall-clock time, since a sweep's
// point is to finish sooner; items/s is seeds per second.
#include <benchmark/benchmark.h>

#include "explore/sweep.h"

namespace explore {
namespace {

void BM_Sweep(benchmark::State& state, const char* name, const char* list) {
  const Workload& w = *DefaultCatalog().Find(name);
  const Knobs k = DefaultKnobs(w);
  auto [set, err] = SeedSet::Parse(list);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const int jobs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Progress progress;
    SweepResult r = Sweep(set, base::Shard{}, jobs, false,
                          [&](std::int64_t seed, bool hash) { return RunSeed(w, k, seed, hash); }, progress);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * set.size());
}

BENCHMARK_CAPTURE(BM_Sweep, explorer, "explorer", "0:2000")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sweep, commit_safety, "commit-safety", "0:500")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace explore
