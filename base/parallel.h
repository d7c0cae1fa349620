// The one engine that runs many independent jobs on several threads and
// hands their results back in order: the catalogue's seed sweeps and the
// exploration program's sweeps both run on it.
//
// Invariants:
//   (1) consume sees the results of 0, 1, 2, ... in that order, on the
//       calling thread, whatever thread produced them and whenever they
//       finished; so what a caller builds from them does not depend on jobs.
//   (2) At most `window` results wait for consume at once (produced but not
//       consumed), so memory stays flat however many there are.
//   (3) Once consume returns false, or leaves by an exception, no further
//       result is consumed; the workers stop taking indices and are joined
//       before ForEachInOrder returns or the exception leaves it.
//
// Thread-safe as documented per argument: produce runs on `jobs` threads at
// once and must share nothing unguarded between calls.
#ifndef BASE_PARALLEL_H_
#define BASE_PARALLEL_H_

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace base {

// Runs produce(i, worker) for i in [0, count) on `jobs` threads (worker is
// the thread's index, 0 <= worker < jobs; jobs <= 1 runs everything on the
// calling thread as worker 0) and hands each result to consume(i, result) in
// ascending i. Stops early when consume returns false. Returns the number of
// results consumed. A window of 0 means 16 * jobs.
template <typename T, typename Produce, typename Consume>
std::int64_t ForEachInOrder(std::int64_t count, int jobs, Produce&& produce, Consume&& consume,
                            std::int64_t window = 0) {
  if (count <= 0) return 0;
  jobs = static_cast<int>(std::min<std::int64_t>(std::max(jobs, 1), count));
  if (jobs == 1) {
    std::int64_t done = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      T result = produce(i, 0);
      ++done;
      if (!consume(i, result)) break;
    }
    return done;
  }
  if (window <= 0) window = 16 * static_cast<std::int64_t>(jobs);

  // Workers claim indices in order, a few at a time, and park each result
  // in its slot of a ring of `window` slots; a worker claims index i only
  // while i lies within the window of the one being consumed, so its slot
  // is free. Two condition variables keep wake-ups rare: the caller is woken
  // only for the result it waits for, a worker only when the window moves.
  constexpr std::int64_t kClaim = 8;
  std::mutex mu;
  std::condition_variable ready;  // the caller waits for its result
  std::condition_variable space;  // workers wait for the window to move
  std::vector<std::optional<T>> ring(static_cast<std::size_t>(window));
  std::int64_t next = 0;       // the next index a worker claims
  std::int64_t consuming = 0;  // the index the caller waits for or consumes
  bool stop = false;

  const auto work = [&](int worker) {
    std::vector<T> made;  // a claim's results, parked together under one lock
    for (;;) {
      std::int64_t begin, end;
      {
        std::unique_lock<std::mutex> lock(mu);
        space.wait(lock, [&] { return stop || next >= count || next < consuming + window; });
        if (stop || next >= count) return;
        begin = next;
        end = std::min({next + kClaim, count, consuming + window});
        next = end;
      }
      made.clear();
      for (std::int64_t i = begin; i < end; ++i) made.push_back(produce(i, worker));
      bool wanted;
      {
        std::lock_guard<std::mutex> lock(mu);
        for (std::int64_t i = begin; i < end; ++i) {
          ring[static_cast<std::size_t>(i % window)].emplace(std::move(made[static_cast<std::size_t>(i - begin)]));
        }
        wanted = begin <= consuming && consuming < end;
      }
      if (wanted) ready.notify_one();
    }
  };
  // Stops and joins the workers however the consuming ends.
  struct Joiner {
    std::mutex& mu;
    std::condition_variable& space;
    bool& stop;
    std::vector<std::thread> threads;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
      }
      space.notify_all();
      for (std::thread& t : threads) t.join();
    }
  } joiner{mu, space, stop, {}};
  joiner.threads.reserve(static_cast<std::size_t>(jobs));
  for (int w = 0; w < jobs; ++w) joiner.threads.emplace_back(work, w);

  // The caller takes every result that is ready in one go and consumes
  // them outside the lock.
  std::int64_t done = 0;
  std::vector<T> batch;
  for (std::int64_t i = 0; i < count;) {
    bool blocked;  // a worker may wait for the window to move
    {
      std::unique_lock<std::mutex> lock(mu);
      ready.wait(lock, [&] { return ring[static_cast<std::size_t>(i % window)].has_value(); });
      for (std::int64_t k = i; k < count; ++k) {
        std::optional<T>& slot = ring[static_cast<std::size_t>(k % window)];
        if (!slot.has_value()) break;
        batch.push_back(std::move(*slot));
        slot.reset();
      }
      blocked = next >= consuming + window && next < count;
      consuming = i + static_cast<std::int64_t>(batch.size());
    }
    if (blocked) space.notify_all();
    for (T& result : batch) {
      ++done;
      if (!consume(i++, result)) return done;
    }
    batch.clear();
  }
  return done;
}

}  // namespace base

#endif  // BASE_PARALLEL_H_
