// What a page costs next to the run it shows. Each view benchmark has its
// baseline in the same run: the model run itself (the simulator workload, or
// the explorer walk). Items are trace events or steps, so per-item rates at
// two sizes show whether the cost per event stays flat as traces grow.
#include <benchmark/benchmark.h>

#include "distsim/explorer.h"
#include "distsim/sim_workload.h"
#include "runview/from_distsim.h"
#include "runview/view.h"

namespace {

// A fault-free run: every write goes its whole way, about 14 events each.
distsim::SimKnobs knobs(int writes) {
  distsim::SimKnobs k = distsim::DefaultSimKnobs(distsim::SimWorkload::WithFaults);
  k.Writes = writes;
  k.FaultRate = 0;
  k.MaxEvents = 1000000;
  return k;
}

void BM_SimulatorRun(benchmark::State& state) {
  const distsim::SimKnobs k = knobs(static_cast<int>(state.range(0)));
  std::int64_t events = 0;
  for (auto _ : state) {
    const distsim::SimulatorRun run = distsim::RunSimWorkload(distsim::SimWorkload::WithFaults, 1, k);
    events += static_cast<std::int64_t>(run.sim->trace.size());
    benchmark::DoNotOptimize(run.sim->trace.size());
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_SimulatorRun)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

// The view and the page of a finished run (the run itself is not timed).
void BM_SimulatorPage(benchmark::State& state) {
  const distsim::SimulatorRun run =
      distsim::RunSimWorkload(distsim::SimWorkload::WithFaults, 1, knobs(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = runview::RenderSimulatorHtml(runview::SimulatorViewFromRun(*run.sim));
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(run.sim->trace.size()));
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(run.sim->trace.size());
}
BENCHMARK(BM_SimulatorPage)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ExplorerRun(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  std::int64_t taken = 0;
  for (auto _ : state) {
    auto [result, err] = distsim::RunExplorer(1, steps);
    taken += static_cast<std::int64_t>(result->Steps.size());
    benchmark::DoNotOptimize(result.get());
  }
  state.SetItemsProcessed(taken);
}
BENCHMARK(BM_ExplorerRun)->Arg(60)->Arg(2000);

// The walk watched by the recorder, which keeps each step's state, and the
// page: beside BM_ExplorerRun, the cost of watching.
void BM_ExplorerPage(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  std::int64_t taken = 0;
  for (auto _ : state) {
    base::Rand rng(1);
    distsim::RandDraws draws(rng);
    const runview::RecordedWalk walk = runview::RecordExplorerWalk(1, steps, draws);
    const std::string page = runview::RenderExplorerHtml(walk.View);
    taken += static_cast<std::int64_t>(walk.Result->Steps.size());
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(taken);
}
BENCHMARK(BM_ExplorerPage)->Arg(60)->Arg(2000);

}  // namespace
