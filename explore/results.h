// JSON Lines results of a sweep, and their merge. A results file holds one
// record per failing seed ("type": "failure") and one summary record
// ("type": "summary") last; every record carries "version", and a reader
// refuses any other version than its own rather than guess at its fields.
//
// Record fields (all records: "type", "version", "build" (the build that
// wrote it, explore/version.h; not read back), "workload", "knobs", an
// object of every knob the workload takes, numbers as JSON numbers):
//   failure: "seed", "class", "signature", "message", and "step" (explorer)
//            or "event" (simulator): where the run failed;
//   summary: "seeds" (the seed list as written), "shard_index", "shard_total",
//            "seeds_run", "failed", "check_determinism", and the figures of
//            this run: "jobs", "elapsed_seconds", "seeds_per_second".
//
// Invariants:
//   (1) Reading what WriteResults wrote gives back the same summary and
//       failures (message, signature and knobs included).
//   (2) Merging the files of the N shards of one sweep gives the summary the
//       unsharded sweep gives, so FormatReport prints the same bytes.
//
// Thread-safe: pure functions; file access only in ReadResultsFile.
#ifndef EXPLORE_RESULTS_H_
#define EXPLORE_RESULTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shard.h"
#include "explore/report.h"
#include "explore/seeds.h"

namespace explore {

inline constexpr int kResultsVersion = 1;

// The largest results file read: a million failure records and more, and a
// clear error for a path that never ends (/dev/zero) instead of exhausted
// memory.
inline constexpr std::size_t kMaxResultsBytes = std::size_t{256} << 20;

// The figures of one run that a report leaves out.
struct RunFigures {
  int Jobs = 1;
  double ElapsedSeconds = 0;
};

// One results file, read back.
struct ResultsFile {
  SweepSummary Summary;  // Partial is left empty; the shard is below
  base::Shard Shard;     // which shard the file holds (0 of 1 for a whole sweep)
  RunFigures Figures;
};

// The JSON Lines text of a sweep's results, every line ending in a newline.
std::string FormatResults(const SweepSummary& s, const base::Shard& shard, const RunFigures& f);

// Parses a results file's text; `name` labels errors.
// Errors: "%s:%d: ..." for a line that is not a JSON object of known type, a
// record of another version ("version %d records are not supported (want 1)"),
// an unknown workload or knob, a number beyond its field's type, a failure
// of a seed outside the file's seeds, more seeds run than it holds, or
// records that disagree; "%s: no summary record (was the sweep
// interrupted?)". The workload is looked up in catalog.
std::pair<ResultsFile, base::Error> ParseResults(std::string_view text, std::string_view name,
                                                 const Catalog& catalog = DefaultCatalog());
// Reads and parses the file at path. Errors: base::ReadFileLimited's ("read
// %s: ...", larger than kMaxResultsBytes, a folder), ParseResults'.
std::pair<ResultsFile, base::Error> ReadResultsFile(const std::string& path,
                                                  const Catalog& catalog = DefaultCatalog());

// The summary one sweep over the union of the files' seeds would give.
// Errors: files of different workloads, knobs or settings; one shard twice;
// seed sets that overlap.
std::pair<SweepSummary, base::Error> Merge(const std::vector<ResultsFile>& files);

}  // namespace explore

#endif  // EXPLORE_RESULTS_H_
