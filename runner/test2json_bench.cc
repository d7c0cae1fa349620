// The cost of events per line of report, judged against the baseline of
// only splitting the same bytes into lines, at two report sizes: the ratio
// says what conversion costs, and equal costs per line at both sizes say
// it does not grow with the length of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "runner/junit.h"
#include "runner/test2json.h"

namespace {

// A verbose report of `scenarios` scenarios, each with two sub-scenarios
// and log lines, as -test.v=test2json prints it.
std::string Report(int scenarios) {
  std::string r;
  for (int i = 0; i < scenarios; ++i) {
    std::string name = "TestScenario" + std::to_string(i);
    r += "\x16=== RUN   " + name + "\n";
    for (const char* sub : {"a", "b"}) {
      std::string full = name + "/" + sub;
      r += "\x16=== RUN   " + full + "\n    scenario.cc:42: replica r1 at lsn 17 <epoch 3>\n";
      r += "\x16--- PASS: " + full + " (0.00s)\n";
    }
    r += "\x16=== NAME  " + name + "\n    scenario.cc:50: committed 2 writes\n";
    r += "\x16--- PASS: " + name + " (0.01s)\n";
  }
  return r + "\x16PASS\n";
}

std::int64_t Lines(const std::string& report) {
  return static_cast<std::int64_t>(std::count(report.begin(), report.end(), '\n'));
}

void BM_SplitLinesBaseline(benchmark::State& state) {
  const std::string report = Report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t i = 0; (i = report.find('\n', i)) != std::string::npos; ++i) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * Lines(report));
}

void BM_ConvertToJSON(benchmark::State& state) {
  const std::string report = Report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    runner::ConverterOptions options;
    options.package = "clustercheck";
    runner::Converter c(options, [&](const runner::Event& e) { bytes += runner::EncodeEvent(e).size(); });
    c.Write(report);
    c.Exited(true);
    c.Close();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * Lines(report));
}

void BM_ConvertToJUnit(benchmark::State& state) {
  const std::string report = Report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    runner::JUnitReport junit("clustercheck");
    runner::ConverterOptions options;
    options.package = "clustercheck";
    runner::Converter c(options, [&](const runner::Event& e) { junit.Add(e); });
    c.Write(report);
    c.Exited(true);
    c.Close();
    benchmark::DoNotOptimize(junit.XML());
  }
  state.SetItemsProcessed(state.iterations() * Lines(report));
}

BENCHMARK(BM_SplitLinesBaseline)->Arg(100)->Arg(10000);
BENCHMARK(BM_ConvertToJSON)->Arg(100)->Arg(10000);
BENCHMARK(BM_ConvertToJUnit)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
