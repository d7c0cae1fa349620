// JSON Lines results of a sweep, and their merge. A results file holds one
// record per failing seed ("type": "failure") and one per inconclusive run
// ("type": "inconclusive"), each kind in seed-set order, written as the
// sweep finds them, and one summary record ("type": "summary") last;
// every record carries "version", and a reader refuses any other version
// than its own rather than guess at its fields.
//
// Record fields (all records: "type", "version", "build" (the build that
// wrote it, explore/version.h; not read back), "workload", "knobs", an
// object of every knob the workload takes, numbers as JSON numbers):
//   failure: "seed", "class", "signature", "message", and "step" (explorer)
//            or "event" (simulator): where the run failed, as replay and the
//            page number it (for a violation the number of its event's trace
//            line; else the events run);
//   inconclusive: "seed", "limit" ("max-events" or "max-time": the limit
//            that cut the run short), "stopped" (what it left undone) and
//            "event": a run that neither failed nor finished. Added within
//            version 1: a file with none reads as before, and a reader that
//            predates the record refuses it as of unknown type rather than
//            count the seed as a pass;
//   summary: "seeds" (the seed list as written), "shard_index", "shard_total",
//            "seeds_run", "failed", "inconclusive" (only when some run was;
//            absent reads as 0), "check_determinism", and the figures of
//            this run: "jobs", "elapsed_seconds", "seeds_per_second";
//            a sweep stopped early adds "interrupted": true and
//            "seeds_missing", the seeds it did not run as a list that a
//            sweep with the same shard runs exactly (its "seeds_run" are the
//            shard's first seeds, in seed-set order); a sweep with
//            --coverage adds "coverage": "runs", "distinct_states", the
//            counts by name and the "curve" as [runs, distinct states]
//            pairs (at most 200, evenly spaced, the last always kept); a
//            guided sweep adds "guided": "prefix", "mutated", "pool",
//            "admitted". Readers pass over keys they do not know.
//
// Invariants:
//   (1) Reading what WriteResults wrote gives back the same summary and
//       failures (message, signature and knobs included).
//   (2) Merging the files of the N shards of one sweep gives the summary the
//       unsharded sweep gives, so FormatReport prints the same bytes; so
//       does merging an interrupted sweep's file with that of a sweep of
//       its "seeds_missing" under the same shard.
//   (3) Reading keeps what a report needs (FailureTally), not every record,
//       and reads a line at a time: memory does not grow with the failures.
//
// Thread-safe: pure functions; file access only in ReadResultsFile.
#ifndef EXPLORE_RESULTS_H_
#define EXPLORE_RESULTS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shard.h"
#include "explore/coverage.h"
#include "explore/report.h"
#include "explore/seeds.h"

namespace explore {

inline constexpr int kResultsVersion = 1;

// The longest record read: far above any failure's text, and a clear error
// for a path that never ends (/dev/zero) instead of exhausted memory. A file
// is read a line at a time, so its own length is not bounded.
inline constexpr std::size_t kMaxResultsLineBytes = std::size_t{16} << 20;

// The figures of one run that a report leaves out.
struct RunFigures {
  int Jobs = 1;
  double ElapsedSeconds = 0;
};

// How a guided sweep spent its budget, for its summary record.
struct GuidedFigures {
  std::int64_t Prefix = 0;    // runs that walked their seeds plainly first
  std::int64_t Mutated = 0;   // runs that walked mutated tapes
  std::int64_t Pool = 0;      // pool entries at the end
  std::int64_t Admitted = 0;  // runs that entered the pool
};

// One results file, read back, or the summary of one being written.
struct ResultsFile {
  SweepSummary Summary;  // Partial is left empty; the shard is below
  base::Shard Shard;     // which shard the file holds (0 of 1 for a whole sweep)
  RunFigures Figures;
  // The sweep stopped early: Summary.SeedsRun counts the shard's first
  // seeds, in seed-set order; the rest are MissingSeeds.
  bool Interrupted = false;
  // The draws of failures that were mutated walks of a guided sweep, by
  // seed: their seed alone replays another walk, so a merged report that
  // names them must give these draws instead.
  std::map<std::int64_t, std::vector<int>> WalkDraws;
  // Written into the summary record when set; not read back.
  const Coverage* Covered = nullptr;
  std::optional<GuidedFigures> Guided;
};

// The seeds a shard of `set` leaves to run after its first `seedsRun`, as
// the set that the same shard of it runs exactly (its suffix from position
// seedsRun * shard.total). REQUIRES: seedsRun < the shard's seed count.
SeedSet MissingSeeds(const SeedSet& set, const base::Shard& shard, std::int64_t seedsRun);

// What an interrupted shard still lacks, for SweepSummary::Partial: "seeds
// 0:1000: interrupted after 437 of 1000 seeds; to finish, sweep --seeds
// 437:1000" (with the shard when there are several).
std::string InterruptedText(const SeedSet& set, const base::Shard& shard, std::int64_t seedsRun);

// One failure record, ending in a newline. draws, when given, are the walk
// that failed (a guided sweep's mutated run, which its seed alone does not
// replay), written as "draws": [...]; readers pass over them.
std::string FailureRecord(const Workload& w, const Knobs& k, const SeedOutcome& o,
                          const std::vector<int>& draws = {});
// One inconclusive run's record (o.Inconclusive()), ending in a newline.
std::string InconclusiveRecord(const Workload& w, const Knobs& k, const SeedOutcome& o);
// The summary record, ending in a newline; "failed" is f.Summary.Failures.Count().
std::string SummaryRecord(const ResultsFile& f);
// A whole file's text: the records of failures and inconclusive runs (in
// seed-set order), then the summary record.
std::string FormatResults(const ResultsFile& f, const std::vector<SeedOutcome>& failures);

// Takes each failure record of a file as it is read (the tally keeps only
// what a report needs).
using FailureVisitor = std::function<void(const SeedOutcome& failure)>;

// Parses a results file's text; `name` labels errors.
// Errors: "%s:%d: ..." for a line that is not a JSON object of known type, a
// record of another version ("version %d records are not supported (want 1)"),
// an unknown workload or knob, a number beyond its field's type, a failure
// of a seed outside the file's seeds, its shard or (interrupted) the seeds
// it ran, failures out of seed-set order, more seeds run than it holds, or
// records that disagree; "%s: no summary record (was the sweep
// interrupted?)": a sweep killed outright writes none. The workload is
// looked up in catalog; each, when set, sees every failure record.
std::pair<ResultsFile, base::Error> ParseResults(std::string_view text, std::string_view name,
                                                 const Catalog& catalog = DefaultCatalog(),
                                                 const FailureVisitor& each = {});
// Reads and parses the file at path a line at a time. Errors:
// base::ReadLines' ("read %s: ...", a line longer than kMaxResultsLineBytes,
// a folder), ParseResults'.
std::pair<ResultsFile, base::Error> ReadResultsFile(const std::string& path,
                                                  const Catalog& catalog = DefaultCatalog());

// The summary one sweep over the union of the files' seeds would give. An
// interrupted file and the file of its missing seeds (same shard) count as
// the one uninterrupted file; an interrupted file left alone is named in
// Partial with the seeds it still lacks.
// Errors: files of different workloads, knobs or settings; one shard twice;
// seed sets that overlap.
std::pair<SweepSummary, base::Error> Merge(const std::vector<ResultsFile>& files);

}  // namespace explore

#endif  // EXPLORE_RESULTS_H_
