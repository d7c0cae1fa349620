// Simulator throughput: how many events per second the simulator runs on a
// quorum cluster under writes and random faults (every event pays for its
// invariant check), and how long one full commit-safety sweep takes, the
// heaviest scenario of the catalogue.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "distsim/cluster.h"
#include "distsim/simulator.h"
#include "distsim/workload.h"

namespace distsim {
namespace {

// One run per iteration, each under its own seed: 100 writes over 200 time
// units on 16 blocks, with 20 chances of a fault at 8% each.
void BM_SimulatorEventsQuorumWithFaults(benchmark::State& state) {
  std::int64_t seed = 0;
  std::int64_t events = 0;
  for (auto _ : state) {
    auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    Simulator sim = NewSimulator(*cluster, seed++);
    sim.FaultRate = 0.08;
    sim.jitterMax = 5;
    sim.ScheduleWrites(100, 1, 200);
    for (int i = 0; i < 20; ++i) sim.InjectRandomFaultWithin(200);
    sim.Run();
    events += sim.eventsRun;
    benchmark::DoNotOptimize(sim.trace.Records().data());
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["events_per_run"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SimulatorEventsQuorumWithFaults);

// The 500 seeds of the randomised commit-safety scenario, per iteration.
void BM_CommitSafetySweep(benchmark::State& state) {
  constexpr int kSeeds = 500;
  std::int64_t events = 0;
  std::int64_t seeds = 0;
  for (auto _ : state) {
    seeds += RunSimWorkloadSweep(SimWorkload::CommitSafety, DefaultSimKnobs(SimWorkload::CommitSafety), kSeeds, [&events](std::int64_t, const Simulator& sim) {
      events += sim.eventsRun;
      return true;
    });
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["seeds"] = benchmark::Counter(static_cast<double>(seeds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitSafetySweep)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace distsim
