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
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "explore/seeds.h"
#include "explore/workload.h"

namespace explore {

// Seeds of a group that the report names.
inline constexpr int kFirstSeedsShown = 5;

// One signature's failures, as a report shows them.
struct FailureGroup {
  SeedOutcome First;        // the failure of the group's first seed, whole
  std::int64_t Count = 0;   // failures of this signature
  // The group's first seeds as (position in the seed set, seed), ascending,
  // at most kFirstSeedsShown; the first is First's.
  std::vector<std::pair<std::int64_t, std::int64_t>> Seeds;
};

// The failures of a sweep, kept as the report needs them: per signature its
// count, its first seeds and its first failure whole. Memory grows with the
// number of signatures, not of failures, so a sweep that fails a million
// times costs what one that fails a hundred times does.
//
// Invariants:
//   (1) Adding the failures of a seed set in any order, or in parts later
//       combined with AddGroup, gives the same groups.
//   (2) Groups() is in report order: count, largest first, ties by the
//       position of the first seed.
class FailureTally {
 public:
  // Counts failure o of the seed at `position`. REQUIRES: o.Failed; each
  // position added once.
  void Add(std::int64_t position, const SeedOutcome& o);
  // Counts a group of failures whose positions are those of this tally.
  void AddGroup(const FailureGroup& g);
  // Failures counted.
  std::int64_t Count() const { return count_; }
  // The groups in report order.
  std::vector<const FailureGroup*> Groups() const;
  // Gives every seed kept its position by positionOf (a new seed set that
  // holds them in the same order). REQUIRES: positionOf is increasing on the
  // seeds kept.
  template <typename F>
  void Renumber(F positionOf) {
    for (FailureGroup& g : groups_) {
      for (auto& [pos, seed] : g.Seeds) pos = positionOf(seed);
    }
  }

 private:
  std::vector<FailureGroup> groups_;  // in order of first appearance
  std::int64_t count_ = 0;
};

// The inconclusive runs of a sweep (SeedOutcome::Inconclusive): how many,
// which limits cut them, their first seeds and the first one whole. Like a
// FailureTally, its memory does not grow with the runs it counts, and adding
// in any order or in parts gives the same tally.
class InconclusiveTally {
 public:
  // Counts inconclusive run o of the seed at `position`. REQUIRES:
  // o.Inconclusive(); each position added once.
  void Add(std::int64_t position, const SeedOutcome& o);
  // Adds another tally of the same seed set's positions (a merge's shard).
  void AddAll(const InconclusiveTally& other);
  std::int64_t Count() const { return runs_.Count; }
  // The runs as one group: Count, first seeds, the first run whole.
  const FailureGroup& Runs() const { return runs_; }
  // Whether some run was cut by each limit.
  bool ByEvents() const { return byEvents_; }
  bool ByTime() const { return byTime_; }
  // As FailureTally::Renumber.
  template <typename F>
  void Renumber(F positionOf) {
    for (auto& [pos, seed] : runs_.Seeds) pos = positionOf(seed);
  }

 private:
  FailureGroup runs_;
  bool byEvents_ = false;
  bool byTime_ = false;
};

// What a report is made from: one sweep, or the union of several.
struct SweepSummary {
  const Workload* W = nullptr;
  Knobs K;
  SeedSet Seeds;                   // the seeds the sweep was asked to run
  std::string Partial;             // "" for the whole set, else which shards ran ("shard 1 of 3")
  std::int64_t SeedsRun = 0;
  bool CheckDeterminism = false;
  FailureTally Failures;
  // A guided sweep's flags as its header repeats them (" --guided ..."); ""
  // for a plain sweep.
  std::string Guided;
  // By seed: how to replay a listed failure that its seed alone does not
  // give (a guided sweep's mutated walk); the report lists such a failure
  // apart from the seeds, with this in place of the seed's replay command.
  std::map<std::int64_t, std::string> Replays;
  // The runs a limit cut short: neither passed nor failed. Last, so that a
  // summary written out field by field needs no mention of it.
  InconclusiveTally Inconclusive = {};
};

// Which shards of a seed set ran and which are missing, for
// SweepSummary::Partial: "seeds 0:100: shards 0, 2 of 3; missing shard 1".
// REQUIRES: indices ascending.
std::string ShardsText(const std::string& list, const std::vector<std::int64_t>& indices, std::int64_t total);

// The whole report, ending in a newline: the property violations first, with
// the property each breaks and the facts of its first seed, then the steps
// the model refused, then (when there are any) the runs a limit cut short.
// A sweep without inconclusive runs reports exactly what it did before they
// were counted.
// Replay commands name program (the program as invoked).
std::string FormatReport(const SweepSummary& s, std::string_view program = "clusterexplore");

// The exit status a report stands for: 1 when a failure breaks a property
// (or, with failOnRefusal, when anything failed, or, with
// failOnInconclusive, when a limit cut a run short), else 0.
int ReportStatus(const SweepSummary& s, bool failOnRefusal, bool failOnInconclusive = false);

// "12.34%": count/total in percent, rounded half up, two decimals, computed
// in integers so that every platform prints the same. "0.00%" when total is 0.
std::string Percent(std::int64_t count, std::int64_t total);

}  // namespace explore

#endif  // EXPLORE_REPORT_H_
