// The grouped report a sweep prints and merge rebuilds: failures grouped by
// signature, each group with its count, its share of the seeds run, its first
// seeds and the one command that replays the first of them.
//
// Invariants:
//   (1) The report holds no times, rates or job counts: the same seeds and
//       outcomes give the same bytes, however the sweep was run or split.
//   (2) Groups are ordered by count, largest first, ties by their first seed's
//       position; within a group seeds keep seed-set order.
//
// Thread-safe: pure functions of their arguments.
#ifndef EXPLORE_REPORT_H_
#define EXPLORE_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "explore/workload.h"

namespace explore {

// Seeds of a group that the report names.
inline constexpr int kFirstSeedsShown = 5;

// What a report is made from: one sweep, or the union of several.
struct SweepSummary {
  const Workload* W = nullptr;
  Knobs K;
  std::string Seeds;               // the seed list as written
  std::string Partial;             // "" for the whole set, else which shards ran ("shard 1 of 3")
  std::int64_t SeedsRun = 0;
  bool CheckDeterminism = false;
  std::vector<SeedOutcome> Failures;  // in seed-set position order
};

// Which shards of a seed set ran and which are missing, for
// SweepSummary::Partial: "seeds 0:100: shards 0, 2 of 3; missing shard 1".
// REQUIRES: indices ascending.
std::string ShardsText(const std::string& list, const std::vector<std::int64_t>& indices, std::int64_t total);

// The whole report, ending in a newline: the property violations first, with
// the property each breaks and the facts of its first seed, then the steps
// the model refused.
// Replay commands name program (the program as invoked).
std::string FormatReport(const SweepSummary& s, std::string_view program = "clusterexplore");

// The exit status a report stands for: 1 when a failure breaks a property
// (or, with failOnRefusal, when anything failed), else 0.
int ReportStatus(const SweepSummary& s, bool failOnRefusal);

// "12.34%": count/total in percent, rounded half up, two decimals, computed
// in integers so that every platform prints the same. "0.00%" when total is 0.
std::string Percent(std::int64_t count, std::int64_t total);

}  // namespace explore

#endif  // EXPLORE_REPORT_H_
