// A run that a limit cuts short with the workload's own events still queued
// is inconclusive, never a pass: replay says so, a sweep counts such runs in
// a section of their own (and keeps every other byte of its report), the
// results file carries them through merge, compare shows them in a row of
// their own, and a corpus entry that expects a pass does not take one. The
// cases run the catalogue's commit-safety recipe at jitter 8, where a
// barrier can poll for an entry that will never arrive until --max-events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "explore/cli_testing.h"
#include "explore/compare.h"
#include "explore/corpus.h"
#include "explore/report.h"
#include "explore/results.h"

namespace explore {
namespace {

// The first two lines of the sweep's report: what it reported before runs
// that stopped at a limit were counted, and still does.
constexpr char kSweepHead[] =
    "clusterexplore sweep commit-safety --seeds 0:200 --jitter-max 8\n"
    "200 seeds run, none failed\n";
// Seeds 0:200 at jitter 8 that stop at --max-events 2000 with a barrier
// still polling.
constexpr int kCutSeeds = 37;
constexpr char kSection[] =
    "\ninconclusive (stopped at --max-events 2000 before the workload's events ran out; not a pass): 37 seeds "
    "(18.50% of seeds run)\n"
    "   first seeds: 8 9 19 24 30 ...\n"
    "   first: seed 8 event 2000: stopped at --max-events 2000 with 1 event still queued (1 of the workload's; the "
    "first: BarrierDeliver on r2 at t=1858, LSN 12)\n"
    "   replay: clusterexplore replay commit-safety --seed 8 --jitter-max 8\n";

std::string scratchDir() {
  std::string dir = ::testing::TempDir() + "inconclusive_test.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return "";
  return dir;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last line of text, without its newline.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

TEST(Inconclusive, ReplaySaysWhatTheRunCameTo) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string verdict;  // the last line
    int status;
  } rows[] = {
      {"a barrier still polling at --max-events",
       {"replay", "commit-safety", "--jitter-max", "8", "--seed", "8"},
       "INCONCLUSIVE: stopped at --max-events 2000 with 1 event still queued (1 of the workload's; the first: "
       "BarrierDeliver on r2 at t=1858, LSN 12)",
       0},
      {"writes never started at a low --max-events",
       {"replay", "commit-safety", "--jitter-max", "8", "--seed", "1351", "--max-events", "30"},
       "INCONCLUSIVE: stopped at --max-events 30 with 42 events still queued (41 of the workload's; the first: "
       "WriteStart on p at t=11)",
       0},
      {"writes later than --max-time",
       {"replay", "commit-safety", "--seed", "0", "--max-time", "10"},
       "", 0},
      {"a seed whose work all ran", {"replay", "commit-safety", "--jitter-max", "8", "--seed", "0"}, "PASS", 0},
      {"a violation found before the limit stays a failure",
       {"replay", "commit-safety", "--jitter-max", "8", "--seed", "1351"},
       "  #65 t=17 Promote: r1 became primary", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CliRun r = RunCli(row.args);
    EXPECT_EQ(r.Status, row.status) << r.Err;
    if (row.verdict.empty()) {
      EXPECT_TRUE(lastLine(r.Out).starts_with("INCONCLUSIVE: stopped at --max-time 10 with ")) << lastLine(r.Out);
      continue;
    }
    EXPECT_EQ(lastLine(r.Out), row.verdict);
  }
  // Nor is there anything to shrink in it.
  const CliRun shrink = RunCli({"shrink", "commit-safety", "--jitter-max", "8", "--seed", "8"});
  EXPECT_EQ(shrink.Status, 2);
  EXPECT_NE(shrink.Err.find("seed 8 of commit-safety is inconclusive (stopped at --max-events 2000 with 1 event "
                            "still queued"),
            std::string::npos)
      << shrink.Err;

  // The failing seed says FAIL, not INCONCLUSIVE, though work was still queued.
  const CliRun failed = RunCli({"replay", "commit-safety", "--jitter-max", "8", "--seed", "1351"});
  EXPECT_NE(failed.Out.find("\nFAIL invariant violation: data divergence on primary r1 at LSN=N\n"), std::string::npos);
  EXPECT_EQ(failed.Out.find("INCONCLUSIVE"), std::string::npos);
}

TEST(Inconclusive, SweepCountsThemInASectionOfTheirOwn) {
  const CliRun r = RunCli({"sweep", "commit-safety", "--jitter-max", "8", "--seeds", "0:200", "--quiet"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, std::string(kSweepHead) + kSection);

  const CliRun strict =
      RunCli({"sweep", "commit-safety", "--jitter-max", "8", "--seeds", "0:200", "--quiet", "--fail-on-inconclusive"});
  EXPECT_EQ(strict.Status, 1);
  EXPECT_EQ(strict.Out, r.Out);

  // Checked twice, each such run is still counted once, after its check.
  const CliRun twice = RunCli(
      {"sweep", "commit-safety", "--jitter-max", "8", "--seeds", "0:200", "--quiet", "--check-determinism", "--jobs", "2"});
  EXPECT_EQ(twice.Status, 0) << twice.Err;
  std::string head = kSweepHead;
  head.insert(head.find('\n'), " --check-determinism");
  EXPECT_EQ(twice.Out, head + kSection);

  // Without such runs the flag changes nothing, nor does the report.
  const CliRun whole = RunCli({"sweep", "commit-safety", "--seeds", "0:20", "--quiet", "--fail-on-inconclusive"});
  EXPECT_EQ(whole.Status, 0);
  EXPECT_EQ(whole.Out, "clusterexplore sweep commit-safety --seeds 0:20\n20 seeds run, none failed\n");
}

TEST(Inconclusive, ResultsFilesCarryThemThroughMerge) {
  const std::string dir = scratchDir();
  ASSERT_FALSE(dir.empty());
  const std::vector<std::string> sweep = {"sweep", "commit-safety", "--jitter-max", "8", "--seeds", "0:200", "--quiet"};
  std::vector<std::string> merge = {"merge"};
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir + "/shard" + std::to_string(i) + ".jsonl";
    std::vector<std::string> args = sweep;
    args.insert(args.end(), {"--shard", std::to_string(i) + "/3", "--json", path});
    const CliRun r = RunCli(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    merge.push_back(path);
  }
  const CliRun merged = RunCli(merge);
  EXPECT_EQ(merged.Status, 0) << merged.Err;
  EXPECT_EQ(merged.Out, std::string(kSweepHead) + kSection);
  merge.push_back("--fail-on-inconclusive");
  EXPECT_EQ(RunCli(merge).Status, 1);

  // The whole sweep's file reads back to the same report, its summary
  // counting what its records hold.
  const std::string path = dir + "/whole.jsonl";
  std::vector<std::string> args = sweep;
  args.insert(args.end(), {"--json", path});
  ASSERT_EQ(RunCli(args).Status, 0);
  auto [file, err] = ReadResultsFile(path);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(file.Summary.Inconclusive.Count(), kCutSeeds);
  EXPECT_EQ(file.Summary.Failures.Count(), 0);
  EXPECT_EQ(FormatReport(file.Summary), std::string(kSweepHead) + kSection);
  const std::string text = readFile(path);
  EXPECT_NE(text.find("\"type\":\"inconclusive\""), std::string::npos);
  EXPECT_NE(text.find("\"failed\":0,\"inconclusive\":37,"), std::string::npos) << text;
}

TEST(Inconclusive, ResultsRefuseRecordsThatDisagree) {
  SeedOutcome cut;
  cut.Seed = 4;
  cut.Index = 2000;
  cut.Cut = Cutoff::MaxEvents;
  cut.Stopped = "stopped at --max-events 2000 with 1 event still queued";
  ResultsFile f;
  f.Summary.W = DefaultCatalog().Find("commit-safety");
  f.Summary.K = DefaultKnobs(*f.Summary.W);
  f.Summary.Seeds = SeedSet::Parse("0:10").first;
  f.Summary.SeedsRun = 10;
  f.Summary.Inconclusive.Add(4, cut);
  const std::string good = FormatResults(f, {cut});
  auto [back, err] = ParseResults(good, "r.jsonl");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.Summary.Inconclusive.Runs().First.Stopped, cut.Stopped);
  EXPECT_TRUE(back.Summary.Inconclusive.ByEvents());
  EXPECT_FALSE(back.Summary.Inconclusive.ByTime());

  auto with = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {with("\"limit\":\"max-events\"", "\"limit\":\"max-steps\""),
       "r.jsonl:1: inconclusive record's limit \"max-steps\" is neither \"max-events\" nor \"max-time\""},
      {with("\"stopped\":", "\"said\":"), "r.jsonl:1: inconclusive record lacks a field"},
      {with(",\"inconclusive\":1", ""), "r.jsonl:2: summary counts 0 inconclusive runs, the file holds 1"},
      {with("\"seed\":4", "\"seed\":14"), "r.jsonl:2: inconclusive run of seed 14, which is not in the seeds 0:10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [file, perr] = ParseResults(c.text, "r.jsonl");
    ASSERT_TRUE(perr);
    EXPECT_EQ(perr.Message(), c.want);
  }
}

TEST(Inconclusive, CompareShowsARowOnlyWhenSomeColumnHasAny) {
  const std::string row = "| inconclusive (stopped at a limit; not a pass) |";
  const CliRun cut = RunCli({"compare", "commit-safety", "--jitter-max", "8", "--seeds", "0:60", "--variant", "none"});
  EXPECT_EQ(cut.Status, 0) << cut.Err;
  EXPECT_NE(cut.Out.find(row + " 12 (20.00%) |\n| seeds failed | 0 |\n"), std::string::npos) << cut.Out;
  const CliRun whole = RunCli({"compare", "commit-safety", "--seeds", "0:20", "--variant", "none"});
  EXPECT_EQ(whole.Status, 0) << whole.Err;
  EXPECT_EQ(whole.Out.find("inconclusive"), std::string::npos) << whole.Out;

  // Through the comparison's file and back, shard by shard.
  const Workload& w = *DefaultCatalog().Find("commit-safety");
  CompareColumn col{"none", DefaultKnobs(w), ""};
  col.K.Sim.JitterMax = 8;
  const SeedSet seeds = SeedSet::Parse("0:60").first;
  const std::string table = FormatCompareTable(Compare(w, {col}, seeds, base::Shard{}, 2));
  std::vector<CompareFile> files;
  for (std::int64_t i = 0; i < 2; ++i) {
    const base::Shard shard{i, 2, "", ""};
    auto [file, err] = ParseCompareResults(FormatCompareResults(Compare(w, {col}, seeds, shard, 2), shard), "part");
    ASSERT_FALSE(err) << err.Message();
    files.push_back(std::move(file));
  }
  auto [merged, err] = MergeComparisons(files);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(merged.Columns[0].Inconclusive, 12);
  EXPECT_EQ(FormatCompareTable(merged), table);
  EXPECT_NE(RenderCompareHtml(merged, "t").find("\"failed\":0,\"inconclusive\":12}"), std::string::npos);
}

TEST(Inconclusive, AnEntryThatExpectsAPassTakesNoInconclusiveRun) {
  Counterexample c;
  c.W = DefaultCatalog().Find("commit-safety");
  c.K = DefaultKnobs(*c.W);
  c.K.Sim.JitterMax = 8;
  c.Seed = 8;
  c.ExpectPass = true;
  const EntryVerdict cut = CheckEntry(c);
  EXPECT_FALSE(cut.Pass);
  EXPECT_EQ(cut.Text,
            "inconclusive, not the pass the entry expects: stopped at --max-events 2000 with 1 event still queued (1 "
            "of the workload's; the first: BarrierDeliver on r2 at t=1858, LSN 12)");
  c.Seed = 0;
  EXPECT_TRUE(CheckEntry(c).Pass);
}

}  // namespace
}  // namespace explore
