// The exhaustive search's rate beside the plain explorer's, in one run: the
// explorer's 60-step walks give steps per second (its baseline), the search
// distinct states and transitions per CPU second at one and two jobs, under
// the explorer identity and, at one job, under the full identity (the
// search before the identity and cheap transitions), with ratios to the
// explorer's steps. The search to depth 5 finds 328,960 states in 1,240,703
// transitions under the explorer identity, 484,733 in 1,696,036 under the
// full one; the last depth holds nine tenths of them.
//
// BM_CopyParent measures the search's own step of making a scratch copy of
// the state being expanded, beside its baseline: the plain copy the search
// made before, which frees and allocates every node's storage.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <string>

#include "distsim/explorer.h"
#include "distsim/fingerprint.h"
#include "explore/check.h"

namespace explore {
namespace {

// CPU seconds of the whole process: the search's jobs run on threads of
// their own, whose time the benchmark's own clock leaves out.
double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The explorer's steps per CPU second: 60-step walks from successive seeds
// for about half a CPU second.
double explorerStepsPerCpuSecond() {
  const double began = processSeconds();
  std::int64_t steps = 0;
  for (std::int64_t seed = 0; processSeconds() - began < 0.5; ++seed) {
    auto [result, err] = distsim::RunExplorer(seed, 60);
    steps += static_cast<std::int64_t>(result->Steps.size());
    benchmark::DoNotOptimize(err);
  }
  return static_cast<double>(steps) / (processSeconds() - began);
}

void BM_ExplorerSteps(benchmark::State& state) {
  std::int64_t seed = 0;
  std::int64_t steps = 0;
  for (auto _ : state) {
    auto [result, err] = distsim::RunExplorer(seed++, 60);
    steps += static_cast<std::int64_t>(result->Steps.size());
    benchmark::DoNotOptimize(err);
  }
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

// Arg 2: 0 the explorer identity (the default), 1 the full identity (the
// search as it was before the identity kept only what the future reads, and
// before cheap transitions, which need its parts). Counters per CPU second
// of the whole process (every job's), and as ratios to the explorer's steps
// per CPU second measured in the same run: "distinct/step" at least 0.25
// and "transitions/step" at least 1 are the targets.
void BM_CheckExplorer(benchmark::State& state) {
  CheckOptions o;
  o.Depth = static_cast<int>(state.range(0));
  o.Jobs = static_cast<int>(state.range(1));
  o.Identity = state.range(2) == 1 ? distsim::StateIdentity::Full : distsim::StateIdentity::Explorer;
  std::int64_t distinct = 0;
  std::int64_t transitions = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double began = processSeconds();
    auto [result, err] = CheckExplorer(o);
    cpu += processSeconds() - began;
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    distinct += result.DistinctStates;
    for (const DepthStats& d : result.Depths) transitions += d.Transitions;
  }
  // After the timed loop, so outside the benchmark's own times.
  const double steps = explorerStepsPerCpuSecond();
  const double distinctRate = static_cast<double>(distinct) / cpu;
  const double transitionRate = static_cast<double>(transitions) / cpu;
  state.counters["distinct/cpu-s"] = distinctRate;
  state.counters["transitions/cpu-s"] = transitionRate;
  state.counters["steps/cpu-s"] = steps;
  state.counters["distinct/step"] = distinctRate / steps;
  state.counters["transitions/step"] = transitionRate / steps;
  state.counters["distinct/s"] = benchmark::Counter(static_cast<double>(distinct), benchmark::Counter::kIsRate);
}

// A parent as the search holds it (decoded from its bytes, so without
// logs), after what a walk of depth 5 to 7 typically did: writes, acks in
// flight, a cut link, a stopped node.
std::unique_ptr<distsim::Cluster> parentState() {
  auto c = distsim::NewExplorerCluster();
  c->CommitWrite(1);
  c->CommitWrite(2);
  c->Tick();
  c->Disconnect("p", "r1");
  c->CommitWrite(3);
  c->TickN(2);
  c->StopNode("r2");
  std::string bytes;
  distsim::EncodeState(*c, bytes);
  auto decoded = std::make_unique<distsim::Cluster>();
  if (distsim::DecodeState(bytes, *decoded)) return nullptr;
  return decoded;
}

// Arg 0: the plain copy (the baseline); 1: AssignFrom. Each iteration
// copies the parent over a child (one more write, pending and in flight,
// a tick later) and the child back over it: the search copies its parent
// over the child the last choice made, whatever that changed.
void BM_CopyParent(benchmark::State& state) {
  const auto parent = parentState();
  if (parent == nullptr) {
    state.SkipWithError("the parent's bytes do not decode");
    return;
  }
  distsim::Cluster child = *parent;
  child.CommitWrite(4);
  child.Tick();
  distsim::Cluster scratch = child;
  const bool inPlace = state.range(0) == 1;
  for (auto _ : state) {
    for (const distsim::Cluster* from : {parent.get(), &child}) {
      if (inPlace) {
        scratch.AssignFrom(*from);
      } else {
        scratch = *from;
      }
      benchmark::DoNotOptimize(scratch.Now);
    }
  }
  state.SetItemsProcessed(2 * state.iterations());
}

BENCHMARK(BM_ExplorerSteps)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Args: depth, jobs.
// Args: depth, jobs, identity (0 explorer, 1 full).
BENCHMARK(BM_CheckExplorer)
    ->Args({5, 1, 1})
    ->Args({5, 1, 0})
    ->Args({5, 2, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyParent)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace explore
