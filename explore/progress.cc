/*
 * Turns a sweep's shared counters into progress lines. A background thread prints one per interval
 * until Stop wakes and joins it, after which the stopping thread prints the closing line itself.
 */
#include "explore/progress.h"

#include "base/format.h"

namespace explore {

std::string FormatProgress(std::int64_t done, std::int64_t total, std::int64_t failed, double elapsed) {
  // Tenths of a percent in whole numbers, rounded down: 1234 of 10000 gives 123, shown as 12.3%. A
  // zero total shows 0.0%.
  const std::int64_t tenths = total > 0 ? done * 1000 / total : 0;
  std::string line = base::Sprintf("%d/%d runs (%d.%d%%), %d failed", done, total, tenths / 10, tenths % 10, failed);
  // With done above zero the rate is too, so the division for the time left holds.
  if (elapsed >= 0.05 && done > 0) {
    const double rate = static_cast<double>(done) / elapsed;
    line += base::Sprintf(", %.0f runs/s", rate);
    if (done < total) line += base::Sprintf(", %.0fs left", static_cast<double>(total - done) / rate);
  }
  line += base::Sprintf(", %.1fs", elapsed);
  return line;
}

ProgressReporter::ProgressReporter(const Progress& p, std::FILE* out, bool terminal, std::chrono::milliseconds every)
    : p_(p), out_(out), terminal_(terminal), every_(every), start_(std::chrono::steady_clock::now()) {
  // Started in the body, once every member loop() uses is initialized.
  thread_ = std::thread([this] { loop(); });
}

ProgressReporter::~ProgressReporter() { Stop(); }

double ProgressReporter::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressReporter::print(bool final) {
  const std::string line = FormatProgress(p_.Done.load(), p_.Total.load(), p_.Failed.load(), elapsed());
  if (terminal_) {
    // Rewrite the line in place and clear what a longer one left behind.
    std::fprintf(out_, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
  } else {
    std::fprintf(out_, "%s%s\n", final ? "done: " : "", line.c_str());
  }
  std::fflush(out_);
}

void ProgressReporter::loop() {
  // The wait returns true once stop_ is set, ending the loop without another line; a timeout
  // prints one.
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, every_, [this] { return stop_; })) print(false);
}

double ProgressReporter::Stop() {
  // The destructor calls Stop again after an explicit call; this keeps it from joining twice or
  // repeating the closing line.
  if (stopped_) return elapsed();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the closing print, so no periodic line can follow it.
  thread_.join();
  stopped_ = true;
  const double secs = elapsed();
  print(true);
  return secs;
}

}  // namespace explore
