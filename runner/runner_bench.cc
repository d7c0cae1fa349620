// The cost of parallel sub-scenarios at Go's scale: 1,000, 10,000 and
// 100,000 parallel children that each log one line, run through the whole
// runner (quiet mode, report to a stream that drops it). The baseline in the same run is
// what the runner used to need for the same fan-out at the least: one thread
// per paused child, spawned, parked on a barrier and joined (100,000 threads
// exceed the process limit, so it stops at 10,000). CPU time is the whole
// process's, all threads: on a shared machine the wall time says more about
// the neighbours.
//
//   build/default/runner/runner_bench --benchmark_counters_tabular=true
//   /usr/bin/time -v build/default/runner/runner_bench --benchmark_filter='Runner/100000'
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "runner/internal.h"
#include "runner/runner.h"

namespace {

template <int N>
void TestFanOut(runner::T& t) {
  for (int i = 0; i < N; ++i) {
    t.Run(base::Sprintf("c%d", i), [i](runner::T& sub) {
      sub.Parallel();
      sub.Logf("child %d", i);
    });
  }
}

// A stream that drops whatever is written to it: no file, no device.
std::FILE* OpenDiscard() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); };
  return fopencookie(nullptr, "w", io);
}

template <int N>
void BM_Runner(benchmark::State& state) {
  const runner::DynamicScenario kCatalogue[] = {{"TestFanOut", &TestFanOut<N>}};
  runner::internal::Options options;
  options.parallel = static_cast<int>(state.range(0));
  std::FILE* sink = OpenDiscard();
  for (auto _ : state) {
    int status = runner::internal::RunScenarios(kCatalogue, options, sink);
    if (status != 0) state.SkipWithError("the run failed");
  }
  std::fclose(sink);
  state.SetItemsProcessed(state.iterations() * N);
  state.counters["ns_per_child"] =
      benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// One thread per paused child, all alive at once, as the old runner held
// them: spawn, wait until all have started, release, join.
void BM_ThreadPerChild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool go = false;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mu);
        ++started;
        cv.wait(lock, [&] { return go; });
      });
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      go = true;
    }
    cv.notify_all();
    for (std::thread& thread : threads) thread.join();
    benchmark::DoNotOptimize(started);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_child"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

// Argument: -test.parallel.
BENCHMARK(BM_Runner<1000>)->Name("Runner/1000")->Arg(2)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Runner<10000>)->Name("Runner/10000")->Arg(2)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Runner<100000>)->Name("Runner/100000")->Arg(2)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThreadPerChild)->Name("ThreadPerChild")->Arg(1000)->Arg(10000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
