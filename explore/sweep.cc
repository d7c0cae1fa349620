#include "explore/sweep.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/parallel.h"

namespace explore {
namespace {

// Outcomes a worker may run ahead of the one being gathered: they are small,
// and a wide window keeps both cores busy when one seed runs long.
constexpr std::int64_t kOutcomeWindow = 4096;

// Seeds per block of a determinism check: both passes of a block finish
// before the next block starts.
constexpr std::int64_t kDeterminismBlock = 1 << 16;

// What the first pass of a determinism check keeps per seed.
struct FirstRun {
  std::uint64_t hash = 0;
  int worker = 0;
  bool failed = false;
};

// Runs body(worker) on `jobs` new threads and joins them.
void onThreads(int jobs, const std::function<void(int worker)>& body) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(jobs));
  for (int w = 0; w < jobs; ++w) threads.emplace_back(body, w);
  for (std::thread& t : threads) t.join();
}

std::string describe(const SeedOutcome& o) {
  return o.Failed ? o.Signature.String() : std::string("passed");
}

}  // namespace

std::int64_t OwnedCount(std::int64_t size, const base::Shard& shard) {
  if (shard.index >= size) return 0;
  // Positions index, index + total, ... below size; written so that no
  // intermediate value passes size, which may be close to 2^63.
  return (size - 1 - shard.index) / shard.total + 1;
}

namespace {

SweepResult sweep(const SeedSet& seeds, const base::Shard& shard, int jobs, bool checkDeterminism, const RunFn& run,
                  Progress& progress, const SweepHooks& hooks) {
  const std::int64_t owned = OwnedCount(seeds.size(), shard);
  auto positionOf = [&](std::int64_t k) { return shard.index + k * shard.total; };
  auto stopAsked = [&] { return hooks.Stop != nullptr && hooks.Stop->load(std::memory_order_relaxed) != 0; };
  progress.Total = checkDeterminism ? 2 * owned : owned;

  std::vector<std::pair<std::int64_t, SeedOutcome>> failures;  // (k, outcome), without OnFailure
  // A failure is final once its seed has run as often as it will.
  auto final = [&](std::int64_t k, SeedOutcome& o) {
    if (hooks.OnFailure) {
      hooks.OnFailure(positionOf(k), o);
    } else {
      failures.emplace_back(k, std::move(o));
    }
  };
  std::mutex mu;  // guards mismatches
  // With the determinism check the seeds go in blocks, so that what the
  // first pass keeps per seed (and its failures, until checked) costs a
  // block, not the whole sweep.
  const std::int64_t block = checkDeterminism ? kDeterminismBlock : std::max<std::int64_t>(owned, 1);
  std::vector<FirstRun> first(checkDeterminism ? static_cast<std::size_t>(std::min(block, owned)) : 0);
  std::vector<std::pair<std::int64_t, SeedOutcome>> pending;  // a block's failures awaiting their check

  std::int64_t completed = 0;  // seeds of the shard finished, a prefix in seed-set order
  for (std::int64_t blockBegin = 0; blockBegin < owned && !stopAsked(); blockBegin += block) {
    // The first pass: every seed of the block on `jobs` threads, handed back
    // in order, so failures arrive sorted. A stop request ends it after the
    // seed just handed back; the runs in flight finish unseen.
    const std::int64_t ran = base::ForEachInOrder<SeedOutcome>(
        std::min(blockBegin + block, owned) - blockBegin, jobs,
        [&](std::int64_t i, int worker) {
          const std::int64_t k = blockBegin + i;
          SeedOutcome o = run(seeds.At(positionOf(k)), checkDeterminism);
          if (checkDeterminism) first[static_cast<std::size_t>(i)] = {o.Hash, worker, o.Failed};
          if (o.Failed) progress.Failed.fetch_add(1);
          progress.Done.fetch_add(1);
          return o;
        },
        [&](std::int64_t i, SeedOutcome& o) {
          if (hooks.OnRun) hooks.OnRun(positionOf(blockBegin + i), o);
          // An inconclusive run is kept with the failures: it is no pass.
          if (o.Failed || o.Inconclusive()) {
            if (checkDeterminism) {
              pending.emplace_back(blockBegin + i, std::move(o));
            } else {
              final(blockBegin + i, o);
            }
          }
          return !stopAsked();
        },
        kOutcomeWindow);
    const std::int64_t blockEnd = blockBegin + ran;
    completed = blockEnd;
    if (!checkDeterminism) continue;

    // Worker w reruns what worker w-1 ran first, on threads of its own.
    std::vector<std::pair<std::int64_t, SeedOutcome>> mismatches;
    onThreads(jobs, [&](int worker) {
      const int from = (worker + jobs - 1) % jobs;
      std::vector<std::pair<std::int64_t, SeedOutcome>> mine;
      for (std::int64_t k = blockBegin; k < blockEnd; ++k) {
        const FirstRun& f = first[static_cast<std::size_t>(k - blockBegin)];
        if (f.worker != from) continue;
        const std::int64_t seed = seeds.At(positionOf(k));
        SeedOutcome again = run(seed, true);
        if (again.Hash != f.hash || again.Failed != f.failed) {
          SeedOutcome d;
          d.Seed = seed;
          d.Failed = true;
          d.Signature = {FailureClass::Determinism, "two runs of one seed left different traces"};
          d.Message = base::Sprintf("first run: hash %016x, %s; second run: hash %016x, %s", f.hash,
                                    f.failed ? "failed" : "passed", again.Hash, describe(again));
          d.Index = again.Index;
          mine.emplace_back(k, std::move(d));
        }
        progress.Done.fetch_add(1);
      }
      std::lock_guard<std::mutex> lock(mu);
      for (auto& m : mine) mismatches.push_back(std::move(m));
    });
    // A mismatch replaces the seed's first outcome, failed or not.
    for (auto& [k, d] : mismatches) {
      auto it = std::find_if(pending.begin(), pending.end(), [k = k](const auto& f) { return f.first == k; });
      if (it != pending.end()) {
        it->second = std::move(d);
      } else {
        pending.emplace_back(k, std::move(d));
      }
    }
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, o] : pending) final(k, o);
    pending.clear();
  }

  SweepResult result;
  result.SeedsRun = completed;
  result.Interrupted = completed < owned;
  result.Failures.reserve(failures.size());
  for (auto& [k, o] : failures) result.Failures.push_back(std::move(o));
  return result;
}

}  // namespace

SweepResult Sweep(const SeedSet& seeds, const base::Shard& shard, int jobs, bool checkDeterminism, const RunFn& run,
                  Progress& progress, const SweepHooks& hooks) {
  // Threads are the one resource a sweep asks the system for that it may
  // refuse (a process or memory limit): say so, never abort.
  try {
    return sweep(seeds, shard, jobs, checkDeterminism, run, progress, hooks);
  } catch (const std::system_error& e) {
    SweepResult failed;
    failed.Err = base::Errorf("cannot start %d threads: %s", jobs, e.code().message());
    return failed;
  }
}

}  // namespace explore
