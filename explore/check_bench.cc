// The exhaustive search's rate beside the plain explorer's, in one run: the
// explorer's 60-step walks give steps per second (its baseline), the search
// distinct states and transitions per second at one and two jobs (wall
// clock, since the point of a second job is to finish sooner). The search
// to depth 4 finds 41,291 states in 144,537 transitions, to depth 5 484,733
// in 1,696,036; the last depth holds nine tenths of them and keeps both jobs
// busy, and the shallow depths, too small to share, weigh less at depth 5.
//
// BM_CopyParent measures the search's own step of making a scratch copy of
// the state being expanded, beside its baseline: the plain copy the search
// made before, which frees and allocates every node's storage.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "distsim/explorer.h"
#include "distsim/fingerprint.h"
#include "explore/check.h"

namespace explore {
namespace {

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

void BM_CheckExplorer(benchmark::State& state) {
  CheckOptions o;
  o.Depth = static_cast<int>(state.range(0));
  o.Jobs = static_cast<int>(state.range(1));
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
BENCHMARK(BM_CheckExplorer)
    ->Args({4, 1})
    ->Args({4, 2})
    ->Args({5, 1})
    ->Args({5, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyParent)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace explore
