// clusterexplore compare: the same seeds under several protocol variants or
// settings, the failures tabulated side by side.
#include <algorithm>
#include <cstdio>

#include "base/file.h"
#include "base/format.h"
#include "explore/command.h"
#include "explore/compare.h"
#include "explore/report.h"

namespace explore {
namespace {
// Runs one list of seeds under several settings of a workload and tabulates the failures of each
// setting. Knobs given more than once, and --variant however often it is given, become axes that
// CompareColumns turns into columns; the other knobs go into one base shared by the columns. Flags
// are parsed and output paths checked before Compare starts its runs. Its result is then marked
// with its shard, written as JSON, formatted as a table that also gives the HTML title, and
// printed last, so a failed write returns before the table is printed.
base::Error runCompare(const Context& ctx, const Args& a, int& status);
}  // namespace

// The table entry needs runCompare declared before it, while the body of runCompare names
// kCompareCommand; declaring first and defining later breaks that circle.
const Command kCompareCommand{
    .name = "compare",
    .usage = "compare WORKLOAD --seeds A:B|LIST [--variant NAME[,NAME]]... [flags] [knobs]",
    .summary = "run the same seeds under several protocol variants or settings and tabulate the failures side by side",
    .options = {{"seeds", "A:B|LIST", "seeds to run in every column"},
                {"jobs", "N", "threads to run seeds on (default: every core)"},
                {"json", "FILE", "also write JSON Lines results: one record per column, a compare record last"},
                {"html", "FILE", "also write the table as an HTML page of bars"},
                {"shard", "I/N", "run shard I of N of every column"},
                {"shards", "N", "run shard $JOB_COMPLETION_INDEX of N (a Kubernetes Indexed Job)"},
                {"quiet", "", "no line per finished column on standard error"}},
    .takesKnobs = true,
    .notes =
        "Each --variant is one column (NAME,NAME combines variants in one column); the catalogue's protocol\n"
        "(\"none\") is always the first column, and without --variant every variant gets a column alone. A knob\n"
        "given more than once makes one column per value (with --variant, their cross product); a knob given\n"
        "once applies to every column. Cells read \"count (rate) first SEED\", \"new\" where the first column\n"
        "has none of that signature. Shard files merge with clusterexplore merge. Exit status 0 whatever the\n"
        "columns found (a comparison is not a verdict), 2 on bad usage or unwritable output.\n",
    .run = runCompare};

namespace {

base::Error runCompare(const Context& ctx, const Args& a, int& status) {
  if (a.positional.empty()) return base::Errorf("missing WORKLOAD (see clusterexplore compare --help)");
  if (a.positional.size() > 1) return base::Errorf("unexpected argument %q", a.positional[1]);
  const Workload* w = ctx.catalog.Find(a.positional[0]);
  // Everything below dereferences w, so an unknown name has to end here. WorkloadAndKnobs is
  // called for its error, and the knobs it could fill are thrown away.
  if (w == nullptr) {
    Knobs unused;
    return WorkloadAndKnobs(ctx, kCompareCommand, a, w, unused);  // names the workloads there are
  }
  // A knob given once is common to every column; one given more often (and
  // --variant, always) makes the columns.
  std::vector<std::pair<std::string, std::vector<std::string>>> varied;
  Knobs common = DefaultKnobs(*w);
  for (const auto& [name, value] : a.knobs) {
    // Counts over the whole list, so the order of the flags does not matter. With --max-events 100
    // --check progress --max-events 200, check counts 1 and is set in common, while max-events
    // counts 2 and becomes an axis holding 100 and 200.
    const auto times = std::count_if(a.knobs.begin(), a.knobs.end(), [&](const auto& kv) { return kv.first == name; });
    if (times == 1 && name != "variant") {
      if (base::Error err = SetKnob(*w, name, value, common)) return err;
      continue;
    }
    auto axis = std::find_if(varied.begin(), varied.end(), [&](const auto& v) { return v.first == name; });
    // Appending keeps the axes in the order their names first appear, and each axis keeps its
    // values in command-line order, repeated values included.
    if (axis == varied.end()) axis = varied.insert(varied.end(), {name, {}});
    axis->second.push_back(value);
  }
  // The values in varied have not been through SetKnob here, unlike those already in common.
  auto [columns, colErr] = CompareColumns(*w, common, varied);
  if (colErr) return colErr;
  SeedRun run;
  if (base::Error err = SeedRunFor(a, run)) return err;
  const SeedSet& seeds = run.seeds;
  const int jobs = run.jobs;
  const base::Shard& shard = run.shard;
  const std::string* json = FindOption(a, "json");
  const std::string* html = FindOption(a, "html");
  for (const std::string* path : {json, html}) {
    if (path == nullptr) continue;
    if (base::Error err = base::CheckWritable(*path)) return err;
  }
  const bool quiet = FindOption(a, "quiet") != nullptr;
  Comparison c = Compare(*w, columns, seeds, shard, jobs, [&](std::size_t i, const ColumnResult& r) {
    if (quiet) return;
    // The total is summed over the column's cells: counts of 3 and 2 print as 5 failed. The index
    // i starts at 0, hence i + 1 in the line.
    std::int64_t failed = 0;
    for (const CompareCell& cell : r.Cells) failed += cell.Count;
    std::fprintf(ctx.err, "column %zu of %zu (%s): %lld seeds, %lld failed\n", i + 1, columns.size(),
                 r.Column.Name.c_str(), static_cast<long long>(r.SeedsRun), static_cast<long long>(failed));
  });
  // This has to come before the JSON, the table and the page, which are all formatted from c.
  if (shard.total > 1) c.Partial = ShardsText(seeds.Text(), {shard.index}, shard.total);
  if (json != nullptr) {
    if (base::Error err = base::WriteOutput(*json, FormatCompareResults(c, shard))) return err;
  }
  const std::string table = FormatCompareTable(c);
  if (html != nullptr) {
    // The title is the table's first line, and the + 1 takes its newline along for Trimmed to
    // drop. Without a newline, npos + 1 wraps to 0 and the title is empty.
    const std::string title = Trimmed(table.substr(0, table.find('\n') + 1));
    if (base::Error err = base::WriteOutput(*html, RenderCompareHtml(c, title))) return err;
  }
  ctx.Print(table);
  status = kExitPass;
  return {};
}

}  // namespace
}  // namespace explore
