// The live progress line of a sweep, on standard error: seeds done, rate,
// failures so far and time left. On a terminal one line rewritten in place
// ("\r"); otherwise a plain line every few seconds, so logs stay readable.
//
// Invariants:
//   (1) Nothing here writes to standard output: the report stays free of
//       times and rates.
//   (2) The reporter's thread only reads the Progress counters; Stop joins
//       it and prints the closing line once.
//
// Thread-safe: ProgressReporter runs its own thread; construct and Stop it
// from one thread.
#ifndef EXPLORE_PROGRESS_H_
#define EXPLORE_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "explore/sweep.h"

namespace explore {

// "1234/10000 seeds (12.3%), 2045 seeds/s, 130 failed, 4s left". `elapsed`
// is the time since the start, in seconds; rate and time left are left out
// until some time has passed.
std::string FormatProgress(std::int64_t done, std::int64_t total, std::int64_t failed, double elapsed);

class ProgressReporter {
 public:
  // Starts reporting the counters of p to out every `every` (a terminal gets
  // a rewritten line; anything else a new line each time).
  ProgressReporter(const Progress& p, std::FILE* out, bool terminal, std::chrono::milliseconds every);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Stops the thread and prints the closing line. Returns the seconds since
  // construction.
  double Stop();

 private:
  void loop();
  double elapsed() const;
  void print(bool final);

  const Progress& p_;
  std::FILE* out_;
  bool terminal_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace explore

#endif  // EXPLORE_PROGRESS_H_
