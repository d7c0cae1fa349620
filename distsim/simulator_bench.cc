// Simulator throughput, judged in the same run against a bare loop that makes
// the same kind of scheduling decisions with no model work: how far the
// simulator is from the cost of its own event loop, whether its cost per
// event stays flat as a run's history grows, and how a fault-injecting run
// and the catalogue's heaviest sweep fare. Figures are per event; compare
// them as ratios within one run (docs/performance.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/rand.h"
#include "distsim/cluster.h"
#include "distsim/sim_workload.h"
#include "distsim/simulator.h"

namespace distsim {
namespace {

// ---------------------------------------------------------------------------
// The bare loop: the commit-safety recipe's scheduling skeleton on a heap of
// 16-byte (time, ID) events. Each seed seeds the same generator, schedules
// the same writes, crash and promotion with the same draws, and then runs the
// events in (time, ID) order, taking every tied event out, shuffling them
// with the same Shuffle and putting the losers back. What an event does is
// only which events it queues, with the model's delay draws: a write ships
// and sends a barrier to each of two replicas, a barrier is delivered, synced
// and acknowledged, a crash of the primary drops its queued events. No
// storage, no commit rule, no checks, no trace.

enum BareKind : std::uint64_t { kWrite, kShip, kDeliver, kBarrier, kBarrierDeliver, kFsync, kAck, kCrash, kPromote };

struct BareEvent {
  std::uint64_t time;
  std::uint64_t idKind;  // ID << 8 | atPrimary << 4 | kind
  BareKind kind() const { return static_cast<BareKind>(idKind & 0xf); }
  bool atPrimary() const { return (idKind >> 4 & 1) != 0; }
};
static_assert(sizeof(BareEvent) == 16);

bool bareAfter(const BareEvent& a, const BareEvent& b) {
  return a.time != b.time ? a.time > b.time : a.idKind > b.idKind;
}

class BareLoop {
 public:
  // Runs one seed to the end (or maxEvents); returns the events run.
  int Run(std::int64_t seed, int writes, std::uint64_t spread, int maxEvents) {
    rng_.Seed(seed);
    heap_.clear();
    nextID_ = 0;
    primaryUp_ = true;
    for (int i = 0; i < writes; ++i) {
      const auto offset = static_cast<std::uint64_t>(rng_.Int63n(static_cast<std::int64_t>(spread)));
      rng_.Intn(16);  // the block
      push(1 + offset, kWrite, true);
    }
    const auto b = static_cast<std::uint64_t>(rng_.Intn(25));
    push(b + 5, kCrash, true);
    push(b + 8, kPromote, false);

    int events = 0;
    while (!heap_.empty() && events < maxEvents) {
      const std::uint64_t earliest = heap_.front().time;
      ready_.clear();
      while (!heap_.empty() && heap_.front().time == earliest) {
        std::pop_heap(heap_.begin(), heap_.end(), bareAfter);
        ready_.push_back(heap_.back());
        heap_.pop_back();
      }
      rng_.Shuffle(static_cast<int>(ready_.size()), [this](int i, int j) {
        std::swap(ready_[static_cast<std::size_t>(i)], ready_[static_cast<std::size_t>(j)]);
      });
      for (std::size_t i = 1; i < ready_.size(); ++i) {
        heap_.push_back(ready_[i]);
        std::push_heap(heap_.begin(), heap_.end(), bareAfter);
      }
      ++events;
      execute(ready_.front());
    }
    return events;
  }

 private:
  void push(std::uint64_t time, BareKind kind, bool atPrimary) {
    heap_.push_back(BareEvent{time, ++nextID_ << 8 | std::uint64_t{atPrimary} << 4 | kind});
    std::push_heap(heap_.begin(), heap_.end(), bareAfter);
  }
  std::uint64_t jitter() { return 1 + static_cast<std::uint64_t>(rng_.Int63n(3)); }

  void execute(const BareEvent& e) {
    const std::uint64_t now = e.time;
    switch (e.kind()) {
      case kWrite:
        if (!primaryUp_) return;
        for (int r = 0; r < 2; ++r) push(now + jitter(), kShip, true);
        for (int r = 0; r < 2; ++r) push(now + jitter() + 2, kBarrier, true);
        return;
      case kShip:
        push(now + jitter(), kDeliver, false);
        return;
      case kBarrier:
        push(now + jitter(), kBarrierDeliver, false);
        return;
      case kBarrierDeliver:
        push(now + 1, kFsync, false);
        return;
      case kFsync:
        push(now + jitter(), kAck, true);
        return;
      case kCrash:
        primaryUp_ = false;
        heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [](const BareEvent& q) { return q.atPrimary(); }),
                    heap_.end());
        std::make_heap(heap_.begin(), heap_.end(), bareAfter);
        return;
      case kDeliver:
      case kAck:
      case kPromote:
        return;
    }
  }

  base::Rand rng_{0};
  std::vector<BareEvent> heap_;
  std::vector<BareEvent> ready_;
  std::uint64_t nextID_ = 0;
  bool primaryUp_ = true;
};

// Per event, so that the two sweeps compare although their event counts
// differ a little (the bare loop has no barrier retries).
void setPerEvent(benchmark::State& state, std::int64_t events, std::int64_t seeds) {
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["events_per_seed"] = benchmark::Counter(static_cast<double>(events) / static_cast<double>(seeds) /
                                                         static_cast<double>(state.iterations()));
}

constexpr int kSweepSeeds = 500;

// The 500 seeds of the commit-safety recipe through the bare loop.
void BM_BareLoopCommitSafetySweep(benchmark::State& state) {
  BareLoop loop;
  std::int64_t events = 0;
  for (auto _ : state) {
    for (int seed = 0; seed < kSweepSeeds; ++seed) events += loop.Run(seed, 20, 30, 2000);
  }
  setPerEvent(state, events, kSweepSeeds);
}
BENCHMARK(BM_BareLoopCommitSafetySweep)->Unit(benchmark::kMillisecond);

// The same 500 seeds through the simulator, on the calling thread.
void BM_CommitSafetySweep(benchmark::State& state) {
  std::int64_t events = 0;
  for (auto _ : state) {
    RunSimWorkloadSweep(
        SimWorkload::CommitSafety, DefaultSimKnobs(SimWorkload::CommitSafety), kSweepSeeds,
        [&events](std::int64_t, const Simulator& sim) {
          events += sim.eventsRun;
          return true;
        },
        1);
  }
  setPerEvent(state, events, kSweepSeeds);
}
BENCHMARK(BM_CommitSafetySweep)->Unit(benchmark::kMillisecond);

// The same sweep on every core, as the catalogue runs it: wall time.
void BM_CommitSafetySweepAllCores(benchmark::State& state) {
  std::int64_t events = 0;
  for (auto _ : state) {
    RunSimWorkloadSweep(SimWorkload::CommitSafety, DefaultSimKnobs(SimWorkload::CommitSafety), kSweepSeeds,
                        [&events](std::int64_t, const Simulator& sim) {
                          events += sim.eventsRun;
                          return true;
                        });
  }
  setPerEvent(state, events, kSweepSeeds);
}
BENCHMARK(BM_CommitSafetySweepAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run of n writes, ten at a time over each next 30 time units, the next
// ten queued as the clock reaches them: the same mix of events and the same
// queue length at every n, only the history behind each event grows. The
// cost per event must not grow with n.
void BM_SimulatorHistory(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  std::int64_t events = 0;
  std::int64_t seed = 0;
  for (auto _ : state) {
    auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    Simulator sim = NewSimulator(*cluster, seed++);
    sim.MaxEvents = 1 << 30;
    sim.maxTime = ~std::uint64_t{0};
    std::uint64_t start = 1;
    for (int queued = 0; queued < writes; queued += 10) {
      sim.ScheduleWrites(std::min(10, writes - queued), start, 30);
      start += 30;
      while (sim.queue.Len() > 0 && sim.queue.Front().Time < start && sim.Step()) {
      }
    }
    sim.Run();
    if (!sim.Errors.empty()) state.SkipWithError(sim.ErrorString().c_str());
    events += sim.eventsRun;
    benchmark::DoNotOptimize(sim.trace.size());
  }
  setPerEvent(state, events, 1);
}
BENCHMARK(BM_SimulatorHistory)->Arg(20)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Writes and random faults: 100 writes over 200 time units on 16 blocks, with
// 20 chances of a fault at 8% each; one seed per iteration.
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
    benchmark::DoNotOptimize(sim.trace.size());
  }
  setPerEvent(state, events, 1);
}
BENCHMARK(BM_SimulatorEventsQuorumWithFaults);

// ---------------------------------------------------------------------------
// Dense windows: the commit-safety recipe with all its writes in times 1..30,
// so that hundreds to thousands of events share each time and every step
// draws among them. The draws are inherent (a step among k ties consumes the
// k-1 draws of a shuffle); the question is what the engine adds to them.
//
// The bare loop here makes the same kinds of draws with as little else as
// possible: the recipe's writes, crash and promotion, one event list per
// time unit kept in ID order, the shuffle's draws on a permutation of the
// tied positions, and the model's delay draws. A write is accepted while a
// primary runs; the promotion makes r1 the primary (as the recipe does), so
// the run has the simulator's shape and about its event count. No storage,
// no commit rule, no checks, no trace, no barrier polling.

class DenseBareLoop {
 public:
  // With crash false the primary never fails: every write is accepted, and
  // all of them are in flight together.
  int Run(std::int64_t seed, int writes, int maxEvents, bool crash = true) {
    rng_.Seed(seed);
    for (auto& bucket : byTime_) bucket.clear();
    nextID_ = 0;
    running_ = {true, true, true};
    primary_ = 0;
    for (int i = 0; i < writes; ++i) {
      const auto offset = static_cast<std::uint64_t>(rng_.Int63n(30));
      rng_.Intn(16);  // the block
      push(1 + offset, kWrite, 0, 0);
    }
    if (crash) {
      const auto b = static_cast<std::uint64_t>(rng_.Intn(25));
      push(b + 5, kCrash, 0, 0);
      push(b + 8, kPromote, 3, 1);  // no node: a crash cannot drop it
    }

    int events = 0;
    std::uint64_t now = 0;
    while (events < maxEvents) {
      while (now < byTime_.size() && byTime_[now].empty()) ++now;
      if (now == byTime_.size()) break;
      std::vector<Ev>& tied = byTime_[now];
      std::size_t winner = 0;
      if (tied.size() > 1) {
        perm_.resize(tied.size());
        for (std::size_t i = 0; i < perm_.size(); ++i) perm_[i] = static_cast<std::uint32_t>(i);
        rng_.Shuffle(static_cast<int>(perm_.size()), [this](int i, int j) {
          std::swap(perm_[static_cast<std::size_t>(i)], perm_[static_cast<std::size_t>(j)]);
        });
        winner = perm_[0];
      }
      const Ev e = tied[winner];
      tied.erase(tied.begin() + static_cast<std::ptrdiff_t>(winner));
      ++events;
      execute(now, e);
    }
    return events;
  }

 private:
  enum Kind : std::uint8_t { kWrite, kShip, kDeliver, kBarrier, kBarrierDeliver, kFsync, kAck, kCrash, kPromote };
  struct Ev {
    std::uint64_t id;
    Kind kind;
    std::uint8_t node;  // 0 p, 1 r1, 2 r2, 3 none
    std::uint8_t to;
  };

  void push(std::uint64_t time, Kind kind, std::uint8_t node, std::uint8_t to) {
    if (time >= byTime_.size()) byTime_.resize(time + 1);
    byTime_[time].push_back(Ev{++nextID_, kind, node, to});
  }
  std::uint64_t jitter() { return 1 + static_cast<std::uint64_t>(rng_.Int63n(3)); }

  void execute(std::uint64_t now, const Ev& e) {
    switch (e.kind) {
      case kWrite: {
        if (!running_[primary_]) return;
        std::uint8_t replicas[2];
        int n = 0;
        for (std::uint8_t r = 0; r < 3; ++r) {
          if (r != primary_) replicas[n++] = r;
        }
        for (const std::uint8_t r : replicas) push(now + jitter(), kShip, primary_, r);
        for (const std::uint8_t r : replicas) push(now + jitter() + 2, kBarrier, primary_, r);
        return;
      }
      case kShip:
        push(now + jitter(), kDeliver, e.to, e.node);
        return;
      case kBarrier:
        push(now + jitter(), kBarrierDeliver, e.to, e.node);
        return;
      case kBarrierDeliver:
        if (running_[e.node]) push(now + 1, kFsync, e.node, e.to);
        return;
      case kFsync:
        push(now + jitter(), kAck, e.to, e.node);
        return;
      case kCrash:
        running_[primary_] = false;
        for (auto& bucket : byTime_) {
          std::erase_if(bucket, [this](const Ev& q) { return q.node == primary_; });
        }
        return;
      case kPromote:
        primary_ = e.to;
        return;
      case kDeliver:
      case kAck:
        return;
    }
  }

  base::Rand rng_{0};
  std::vector<std::vector<Ev>> byTime_;
  std::vector<std::uint32_t> perm_;
  std::uint64_t nextID_ = 0;
  std::array<bool, 3> running_{};
  std::uint8_t primary_ = 0;
};

// Every iteration of both runs the same seed, so that the two sides compare
// runs of the same schedule and about the same ties, whatever the iteration
// counts the library picks.
constexpr std::int64_t kDenseSeed = 1;

void BM_DenseBareLoop(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  DenseBareLoop loop;
  std::int64_t events = 0;
  for (auto _ : state) events += loop.Run(kDenseSeed, writes, 1000000);
  setPerEvent(state, events, 1);
}

void BM_DenseCommitSafety(benchmark::State& state) {
  SimKnobs knobs = DefaultSimKnobs(SimWorkload::CommitSafety);
  knobs.Writes = static_cast<int>(state.range(0));
  knobs.MaxEvents = 1000000;
  std::int64_t events = 0;
  for (auto _ : state) {
    const SimulatorRun run = RunSimWorkload(SimWorkload::CommitSafety, kDenseSeed, knobs);
    if (!run.sim->Errors.empty()) state.SkipWithError(run.sim->ErrorString().c_str());
    events += run.sim->eventsRun;
  }
  setPerEvent(state, events, 1);
}

// The recipe's writes without its crash: every write is accepted, so each
// step also carries the storage, commit and check work of thousands of
// writes in flight at once (replicas receive them out of order, commits
// complete out of order).
void BM_DenseBareLoopNoCrash(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  DenseBareLoop loop;
  std::int64_t events = 0;
  for (auto _ : state) events += loop.Run(kDenseSeed, writes, 1000000, /*crash=*/false);
  setPerEvent(state, events, 1);
}

void BM_DenseWritesNoCrash(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  std::int64_t events = 0;
  for (auto _ : state) {
    auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    Simulator sim = NewSimulator(*cluster, kDenseSeed);
    sim.MaxEvents = 1000000;
    sim.ScheduleWrites(writes, 1, 30);
    sim.Run();
    if (!sim.Errors.empty()) state.SkipWithError(sim.ErrorString().c_str());
    events += sim.eventsRun;
  }
  setPerEvent(state, events, 1);
}

// Each size right beside its bare loop, so that the pair shares the
// machine's load of the moment.
const bool kDenseRegistered = [] {
  for (const int writes : {200, 2000, 10000, 50000}) {
    benchmark::RegisterBenchmark("BM_DenseBareLoop", BM_DenseBareLoop)->Arg(writes)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_DenseCommitSafety", BM_DenseCommitSafety)
        ->Arg(writes)
        ->Unit(benchmark::kMillisecond);
  }
  for (const int writes : {2000, 10000}) {
    benchmark::RegisterBenchmark("BM_DenseBareLoopNoCrash", BM_DenseBareLoopNoCrash)
        ->Arg(writes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_DenseWritesNoCrash", BM_DenseWritesNoCrash)
        ->Arg(writes)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace distsim
