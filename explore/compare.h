// Comparisons: the same seeds of one workload run under several columns of
// knobs (the catalogue's protocol first, then candidate variants or other
// settings), the failures of each column grouped by signature, and one
// table that puts them side by side: count, rate and first seed per
// signature and column, and which signatures a column shows that the first
// column does not. What an engineer reads before deciding on a fix.
//
// Results files of a comparison are JSON Lines: one "column" record per
// column (its name, every knob it sets, seeds run, and per signature the
// class, text, property, count and first seed; "inconclusive", the seeds a
// limit cut short, only when there are any; "costs", its runs' costs with
// the whole latency distribution), then one "compare" record
// (workload, seed list, shard, number of columns); every record carries
// "version".
//
// Invariants:
//   (1) Every column runs exactly the seeds of the shard (the sweep engine's
//       invariant 1), so counts are comparable across columns.
//   (2) A table depends only on the comparison, not on threads or on how it
//       was sharded: merging the files of all N shards gives the
//       comparison the unsharded run gives, and the same table bytes.
//   (3) Rows are in order of first appearance: by column, then by the first
//       seed's position in the seed list.
//
// Thread-safe: Compare runs its seeds on threads of the sweep engine; the
// rest are pure functions (file access only in ReadCompareFile).
#ifndef EXPLORE_COMPARE_H_
#define EXPLORE_COMPARE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shard.h"
#include "explore/cost.h"
#include "explore/seeds.h"
#include "explore/signature.h"
#include "explore/sweep.h"
#include "explore/workload.h"

namespace explore {

inline constexpr int kCompareVersion = 1;

// One column: what its runs change, and the knobs they run with.
struct CompareColumn {
  std::string Name;  // "none", "barrier-holds-prefix", "--jitter-max 20", ...
  Knobs K;
  // The column's variants that cannot change a run of the workload
  // (VariantsNotApplying); non-empty: the column is not run and shows "n/a",
  // not counts that would look like a fix that failed.
  std::string NotApplicable{};
};

// One signature's failures in one column.
struct CompareCell {
  Signature Sig;
  std::string Property;        // the property it breaks; "" for a refused step
  std::int64_t Count = 0;      // seeds that failed with it
  std::int64_t FirstSeed = 0;  // the first of them in seed-list order
};

// One column's results.
struct ColumnResult {
  CompareColumn Column;
  std::int64_t SeedsRun = 0;
  std::vector<CompareCell> Cells;  // in order of their first seed's position
  // Seeds a limit cut short before their workload's events ran out
  // (SeedOutcome::Inconclusive): neither failed nor passed.
  std::int64_t Inconclusive = 0;
  // What the column's runs cost (explore/cost.h), over every seed run;
  // Runs == 0 in a file written before costs were kept.
  CostSummary Costs{};
};

struct Comparison {
  const Workload* W = nullptr;
  SeedSet Seeds;        // the seeds every column ran
  std::string Partial;  // "" for the whole set, else which shards ran (ShardsText)
  std::vector<ColumnResult> Columns;
};

// The columns a command line asks for. `common` holds every knob given
// once; each knob in `varied` (name, values, in command-line order) makes
// one column per value, and several make their cross product. "variant" is
// always varied: the catalogue's protocol ("none") leads unless given, and
// when no --variant is given each variant of the table gets a column alone.
// Errors: SetKnob's.
std::pair<std::vector<CompareColumn>, base::Error> CompareColumns(
    const Workload& w, const Knobs& common, const std::vector<std::pair<std::string, std::vector<std::string>>>& varied);

// Runs every column over the shard's seeds on `jobs` threads, one column
// after another. done(i, result) is called as column i finishes.
Comparison Compare(const Workload& w, const std::vector<CompareColumn>& columns, const SeedSet& seeds,
                   const base::Shard& shard, int jobs,
                   const std::function<void(std::size_t, const ColumnResult&)>& done = nullptr);

// The table, ending in a newline: a heading line, then a Markdown table with
// one row per signature and one column per column, each cell "N (R%) first
// S" ("new" added where the first column has none of it) or "0", then,
// when some column has any, a row counting the inconclusive seeds, a row
// counting the seeds that failed at all, and then the cost rows: commit
// latency (mean and 99th percentile, in model time from a write's
// acceptance to its commit), messages per committed write and writes left
// uncommitted when their runs ended; after the table, a line for each
// signature a column shows that the first does not, with the command that
// shrinks its first seed.
std::string FormatCompareTable(const Comparison& c);

// The comparison as a self-contained HTML page (runview/compare_page.h): the
// table as bars, one per cell, as long as its rate (scaled to the largest),
// with the counts.
std::string RenderCompareHtml(const Comparison& c, std::string_view title);

// The JSON Lines of a comparison, every line ending in a newline.
std::string FormatCompareResults(const Comparison& c, const base::Shard& shard);

// One comparison results file, read back.
struct CompareFile {
  Comparison C;  // Partial left empty
  base::Shard Shard;
};

// Whether text (a results file) holds a comparison rather than a sweep: its
// first line is a record of a comparison's type.
bool IsCompareResults(std::string_view text);

// Errors: "%s:%d: ..." naming the line (not JSON, another version, an
// unknown workload, knob or type, a field missing); "%s: no compare record
// (was the comparison interrupted?)"; "%s: %d column records, the compare
// record says %d".
std::pair<CompareFile, base::Error> ParseCompareResults(std::string_view text, std::string_view name,
                                                        const Catalog& catalog = DefaultCatalog());

// The comparison one run over the union of the files' shards would give.
// Errors: files of different workloads, seed lists, shard counts or
// columns; one shard twice.
std::pair<Comparison, base::Error> MergeComparisons(const std::vector<CompareFile>& files);

}  // namespace explore

#endif  // EXPLORE_COMPARE_H_
