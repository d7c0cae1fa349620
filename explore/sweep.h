// Sweeps: runs every seed of a shard of a seed set on N threads (on the
// ordered engine of base/parallel.h) and gathers the failures in seed order,
// so that what a sweep reports does not depend on how many threads ran it or
// which finished first.
//
// Invariants:
//   (1) Each seed the shard owns runs exactly once (twice with the
//       determinism check), and Failures is in seed-set position order.
//   (2) With the determinism check, a seed's second run is on another
//       thread than its first (a new thread of a second pass, and with two or
//       more jobs also another worker index); a different hash or verdict
//       replaces the seed's outcome by a failure of class "determinism".
//       The check goes in blocks of seeds, so its memory does not grow with
//       the sweep.
//   (3) Progress counters only grow; Done reaches Total when Sweep returns
//       uninterrupted.
//   (4) Once the stop flag is set, no further seed is started, the runs in
//       flight finish, and the result covers exactly the seeds of the
//       shard's first SeedsRun positions, every one of them finished
//       (checked twice, with the determinism check).
//
// Thread-safe: Sweep calls `run` from `jobs` threads at once, so `run` must
// share nothing between calls (RunSeed does not). The Progress counters may
// be read from any thread while Sweep runs.
#ifndef EXPLORE_SWEEP_H_
#define EXPLORE_SWEEP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/shard.h"
#include "explore/seeds.h"
#include "explore/workload.h"

namespace explore {

// Live counts of a sweep, for a progress line.
struct Progress {
  std::atomic<std::int64_t> Done{0};    // runs finished (two per seed with the determinism check)
  std::atomic<std::int64_t> Failed{0};  // seeds that failed on their first run
  std::atomic<std::int64_t> Total{0};   // runs the sweep will make; set before the first run
};

struct SweepResult {
  std::int64_t SeedsRun = 0;           // seeds of the shard run: all of them unless Interrupted
  // The failures and the inconclusive runs (SeedOutcome::Inconclusive), in
  // seed-set position order; empty with SweepHooks::OnFailure.
  std::vector<SeedOutcome> Failures;
  bool Interrupted = false;            // stopped by SweepHooks::Stop before the shard's last seed
  base::Error Err;                     // a thread could not be started; the rest means nothing
};

// What a caller may watch and steer while a sweep runs. All optional.
struct SweepHooks {
  // Takes each failure and each inconclusive run, final (after its
  // determinism check), in seed-set position order, on the calling thread,
  // with its position in the seed set; SweepResult::Failures then stays
  // empty, so a sweep's memory does not grow with its failures.
  std::function<void(std::int64_t position, SeedOutcome& failure)> OnFailure;
  // Takes each seed's outcome, of its first run, in seed-set position
  // order, on the calling thread, before OnFailure takes it: what a caller
  // folds in order (a covered sweep's coverage) costs it the window of
  // outcomes a sweep holds, not a record per seed. Only the seeds counted
  // in SweepResult::SeedsRun are handed over.
  std::function<void(std::int64_t position, SeedOutcome& outcome)> OnRun;
  // Polled between seeds: nonzero asks the sweep to stop (see (4)).
  const std::atomic<int>* Stop = nullptr;
};

// One run of one seed; `hash` asks for the trace hash.
using RunFn = std::function<SeedOutcome(std::int64_t seed, bool hash)>;

// How many positions below size shard owns.
std::int64_t OwnedCount(std::int64_t size, const base::Shard& shard);

// Runs the seeds of `seeds` that `shard` owns. REQUIRES: jobs >= 1.
SweepResult Sweep(const SeedSet& seeds, const base::Shard& shard, int jobs, bool checkDeterminism, const RunFn& run,
                  Progress& progress, const SweepHooks& hooks = {});

}  // namespace explore

#endif  // EXPLORE_SWEEP_H_
