// clusterexplore merge: the report of one sweep, or the table of one
// comparison, over the union of several results files.
#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "explore/command.h"
#include "explore/compare.h"
#include "explore/report.h"
#include "explore/results.h"

namespace explore {
namespace {
base::Error runMerge(const Context& ctx, const Args& a, int& status);
}  // namespace

const Command kMergeCommand{.name = "merge",
                            .usage = "merge FILE...",
                            .summary = "print the report of one sweep over the union of several --json results files",
                            .options = {{"fail-on-refusal", "", "exit 1 also when the model only refused a step"},
                                        {"fail-on-inconclusive", "", "exit 1 also when a limit cut a run short"}},
                            .takesKnobs = false,
                            .run = runMerge};

namespace {

// Comparison files hold a record per signature and column, never many:
// a bound far above them that still stops a path without end.
constexpr std::size_t kMaxCompareBytes = std::size_t{64} << 20;

// Whether the file at path starts as a comparison file; read up to its
// first line only, since a sweep's results file may be very large.
bool startsAsComparison(const std::string& path) {
  std::string first;
  const base::Error stop = base::Errorf("first line read");
  (void)base::ReadLines(path, kMaxResultsLineBytes, [&](std::string_view line) {
    first = std::string(line);
    return stop;
  });
  return IsCompareResults(first);
}

// merge over comparison results files: the table of their union.
base::Error mergeComparisons(const Context& ctx, const Args& a) {
  std::vector<CompareFile> files;
  for (const std::string& path : a.positional) {
    auto [text, readErr] = base::ReadFileLimited(path, kMaxCompareBytes);
    if (readErr) return readErr;
    auto [file, err] = ParseCompareResults(text, path, ctx.catalog);
    if (err) return err;
    files.push_back(std::move(file));
  }
  auto [c, err] = MergeComparisons(files);
  if (err) return err;
  ctx.Print(FormatCompareTable(c));
  return {};
}

base::Error runMerge(const Context& ctx, const Args& a, int& status) {
  if (a.positional.empty()) return base::Errorf("missing FILE (see clusterexplore merge --help)");
  if (startsAsComparison(a.positional.front())) return mergeComparisons(ctx, a);
  std::vector<ResultsFile> files;
  for (const std::string& path : a.positional) {
    auto [file, err] = ReadResultsFile(path, ctx.catalog);
    if (err) return err;
    files.push_back(std::move(file));
  }
  auto [summary, err] = Merge(files);
  if (err) return err;
  // A listed failure that was a guided sweep's mutated walk is replayed by
  // its draws, not its seed: it is printed as a counterexample file, as the
  // guided sweep printed it.
  Walks walks;
  for (const FailureGroup* g : summary.Failures.Groups()) {
    for (const auto& [position, seed] : g->Seeds) {
      for (const ResultsFile& f : files) {
        auto it = f.WalkDraws.find(seed);
        if (it == f.WalkDraws.end()) continue;
        SeedOutcome o = g->First;
        o.Seed = seed;
        walks.listed.push_back(GuidedFailure{position, std::move(o), true, it->second});
        break;
      }
    }
  }
  // In run order, as the guided sweep printed them.
  std::sort(walks.listed.begin(), walks.listed.end(),
            [](const GuidedFailure& x, const GuidedFailure& y) { return x.Position < y.Position; });
  std::string printed;
  if (!walks.listed.empty()) {
    if (base::Error walkErr = WriteWalks(ctx, *summary.W, summary.K, walks, nullptr, summary, printed)) return walkErr;
  }
  ctx.Print(FormatReport(summary, ctx.program) + printed);
  status = ReportStatus(summary, FindOption(a, "fail-on-refusal") != nullptr,
                        FindOption(a, "fail-on-inconclusive") != nullptr);
  return {};
}

}  // namespace
}  // namespace explore
