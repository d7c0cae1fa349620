// Comparisons: the columns a command line asks for, the table over real
// runs (a known failing seed in a small range), a signature that only a
// variant shows marked new, shards merged back into the whole table, the
// results files' errors, and the commands end to end.
#include "explore/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "distsim/variant.h"
#include "explore/cli.h"
#include "explore/cli_testing.h"

namespace explore {
namespace {

const Workload& workload(std::string_view name) { return *DefaultCatalog().Find(name); }

// Reduces the columns to their names in order, so that one EXPECT_EQ pins both which columns there
// are and where each stands.
std::vector<std::string> names(const std::vector<CompareColumn>& columns) {
  std::vector<std::string> out;
  for (const CompareColumn& c : columns) out.push_back(c.Name);
  return out;
}

// Keeps only the parsed set and drops the other half of the pair Parse returns, so seeds must be
// well formed. With the default shard the run covers the whole set, which gives the tests their
// reference table.
Comparison run(const Workload& w, const std::vector<CompareColumn>& columns, std::string_view seeds,
               const base::Shard& shard = {}) {
  const SeedSet set = SeedSet::Parse(seeds).first;
  return Compare(w, columns, set, shard, 2);
}

// The knobs in common go to each column, while varied pairs a flag with the values that tell
// columns apart. EXPECT and not ASSERT, because gtest's fatal assertions return without a value
// and so do not compile in a function that returns one.
std::vector<CompareColumn> columns(const Workload& w, const Knobs& common,
                                   const std::vector<std::pair<std::string, std::vector<std::string>>>& varied) {
  auto [out, err] = CompareColumns(w, common, varied);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(CompareColumns, CatalogueFirstThenEachVariantOrTheCrossProductAsked) {
  const Workload& w = workload("commit-safety");
  const Knobs k = DefaultKnobs(w);
  // Built from Variants() and not spelled out, so that adding a variant does not break this test.
  std::vector<std::string> every{"none"};
  for (const distsim::Variant& v : distsim::Variants()) every.emplace_back(v.Name);
  EXPECT_EQ(names(columns(w, k, {})), every);
  // "none" leads once even when asked for in another place.
  EXPECT_EQ(names(columns(w, k, {{"variant", {"commit-in-order", "none"}}})),
            (std::vector<std::string>{"none", "commit-in-order"}));
  // A comma inside one value joins variants into a single column; separate values make separate
  // columns. So "none" plus one joined set gives 2, times 2 jitter values gives 4 columns, the
  // last flag varying fastest.
  const std::vector<CompareColumn> cross =
      columns(w, k, {{"variant", {"promote-complete,barrier-holds-prefix"}}, {"jitter-max", {"8", "20"}}});
  EXPECT_EQ(names(cross), (std::vector<std::string>{"none --jitter-max 8", "none --jitter-max 20",
                                                    "promote-complete,barrier-holds-prefix --jitter-max 8",
                                                    "promote-complete,barrier-holds-prefix --jitter-max 20"}));
  // Column 3 is the second variant value with the second jitter value (1 * 2 + 1), so both
  // settings must have reached the knobs and not just the name.
  EXPECT_EQ(cross[3].K.Sim.JitterMax, 20u);
  EXPECT_TRUE(cross[3].K.Rules.Variants.Has(distsim::VariantID::PromoteComplete));
  // The column called "none" has to be the empty variant set itself, since the other columns are
  // read against it.
  EXPECT_TRUE(cross[0].K.Rules.Variants.Empty());

  EXPECT_EQ(CompareColumns(w, k, {{"variant", {"bogus"}}}).second.Message(),
            "invalid --variant \"bogus\": unknown variant \"bogus\" (clusterexplore variants lists them)");
  // A flag can be refused for the workload as well as for its value, and the message then names
  // the flag and the workload but none of the values.
  EXPECT_EQ(CompareColumns(workload("locks"), DefaultKnobs(workload("locks")), {{"writes", {"1", "2"}}})
                .second.Message(),
            "workload locks does not take --writes");
}

TEST(Compare, TableOfAKnownFailingSeedAndTheFixesThatRemoveIt) {
  const Workload& w = workload("commit-safety");
  Knobs k = DefaultKnobs(w);
  // Set in the common knobs and not varied, so it shows in the heading's command line and leaves
  // the column names alone. SetKnob returns an error, which tests false on success.
  ASSERT_FALSE(SetKnob(w, "jitter-max", "8", k));
  const Comparison c =
      run(w, columns(w, k, {{"variant", {"barrier-holds-prefix", "commit-in-order"}}}), "1340:1360");
  // Pins the whole text, so a change to what the simulator does for these seeds changes the
  // numbers here. The range excludes its end: 1340:1360 is 20 seeds, so 1 is 5.00% and 11 is
  // 55.00%. Inconclusive runs stay out of "seeds failed", as the second column shows with 11 of
  // them and 0 failed. In the last row, 170 uncommitted of 217 writes is 78.34%.
  EXPECT_EQ(FormatCompareTable(c),
            "clusterexplore compare commit-safety --seeds 1340:1360 --jitter-max 8: 20 seeds per column\n"
            "\n"
            "| failure | none | barrier-holds-prefix | commit-in-order |\n"
            "|---|---|---|---|\n"
            "| invariant violation: data divergence on primary r1 at LSN=N | 1 (5.00%) first 1351 | 0 | 1 (5.00%) "
            "first 1351 |\n"
            // A fix that only looks like one: most of its runs stop at
            // --max-events with a barrier still polling.
            "| inconclusive (stopped at a limit; not a pass) | 3 (15.00%) | 11 (55.00%) | 3 (15.00%) |\n"
            "| seeds failed | 1 (5.00%) | 0 | 1 (5.00%) |\n"
            // What each paid: the barrier rule and in-order commits send
            // more messages for fewer commits.
            "| commit latency, mean (model time) | 13.3 | 14.6 | 14.4 |\n"
            "| commit latency, 99th percentile | 18 | 20 | 18 |\n"
            "| messages per committed write | 18.3 | 25.1 | 28.6 |\n"
            "| writes discarded | 0 | 0 | 0 |\n"
            "| writes left uncommitted | 170 (78.34% of writes) | 184 (84.40% of writes) | 187 (86.18% of writes) |\n");
}

TEST(Compare, MarksWhatOnlyAVariantShowsAsNew) {
  const Workload& w = workload("with-faults");
  Knobs k = DefaultKnobs(w);
  // A common knob again, so the check holds for both columns and comes back in the heading and in
  // the shrink command the table suggests.
  ASSERT_FALSE(SetKnob(w, "check", "progress", k));
  const Comparison c = run(w, columns(w, k, {{"variant", {"barrier-holds-prefix"}}}), "420:423");
  // The failure counts as new because the "none" column has 0 of it; in the table of the test
  // above, commit-in-order shares its failure with "none" and gets no mark. The closing line
  // repeats the first failing seed, the variant and the common flag, so that the command can be
  // run as printed. One of 3 seeds is 33.33%.
  EXPECT_EQ(FormatCompareTable(c),
            "clusterexplore compare with-faults --seeds 420:423 --check progress: 3 seeds per column\n"
            "\n"
            "| failure | none | barrier-holds-prefix |\n"
            "|---|---|---|\n"
            "| stall: barrier lsn N on r1 still waiting after the quiet period | 0 | 1 (33.33%) first 421, new |\n"
            "| seeds failed | 0 | 1 (33.33%) |\n"
            "| commit latency, mean (model time) | 12.0 | 12.9 |\n"
            "| commit latency, 99th percentile | 18 | 18 |\n"
            "| messages per committed write | 5.4 | 5.1 |\n"
            "| writes discarded | 0 | 0 |\n"
            "| writes left uncommitted | 0 | 0 |\n"
            "new in barrier-holds-prefix: stall: barrier lsn N on r1 still waiting after the quiet period; shrink it: "
            "clusterexplore shrink with-faults --seed 421 --variant barrier-holds-prefix --check progress\n");
}

TEST(Compare, ShardsMergeIntoTheWholeTableThroughTheirFiles) {
  const Workload& w = workload("explorer");
  Knobs k = DefaultKnobs(w);
  ASSERT_FALSE(SetKnob(w, "check", "progress", k));
  const std::vector<CompareColumn> cols = columns(w, k, {{"variant", {"commit-in-order", "resend-unacked"}}});
  // Two ranges with a gap, 150 + 50 = 200 seeds, which 3 does not divide, so the shards cannot all
  // be the same size.
  const std::string seeds = "0:150,400:450";
  const std::string whole = FormatCompareTable(run(w, cols, seeds));
  std::vector<CompareFile> files;
  for (std::int64_t i = 0; i < 3; ++i) {
    const base::Shard shard{i, 3, "", ""};
    // Each shard goes through its text form before it is merged, so the format has to carry
    // whatever the merge and the table need.
    auto [file, err] = ParseCompareResults(FormatCompareResults(run(w, cols, seeds, shard), shard), "shard");
    ASSERT_FALSE(err) << err.Message();
    files.push_back(std::move(file));
  }
  auto [merged, err] = MergeComparisons(files);
  ASSERT_FALSE(err) << err.Message();
  // Equal text covers the mean and the 99th percentile too. Those cannot be had from per-shard
  // means and percentiles, so the files must keep enough of the latency distribution to compute
  // them again.
  EXPECT_EQ(FormatCompareTable(merged), whole);

  // Two of three shards: the same rows, said to be partial.
  files.pop_back();
  // A missing shard is not an error: the merge succeeds, and the table has to name what is absent.
  auto [partial, perr] = MergeComparisons(files);
  ASSERT_FALSE(perr);
  EXPECT_NE(FormatCompareTable(partial).find("\npartial: seeds 0:150,400:450: shards 0, 1 of 3; missing shard 2\n"),
            std::string::npos)
      << FormatCompareTable(partial);
  // The files are now shards 0, 1 and 0. Merging the repeat would count its seeds twice, so it is
  // refused.
  files.push_back(files.front());
  EXPECT_EQ(MergeComparisons(files).second.Message(), "shard 0 of 3 given twice");
}

TEST(CompareResults, RefusesWhatItCannotReadWhole) {
  const Workload& w = workload("explorer");
  const Comparison c = run(w, columns(w, DefaultKnobs(w), {{"variant", {"commit-in-order"}}}), "0:20");
  const std::string text = FormatCompareResults(c, base::Shard{});
  EXPECT_TRUE(IsCompareResults(text));
  // Another kind of JSON line with the same version number: the record's type has to decide, not
  // the version.
  EXPECT_FALSE(IsCompareResults("{\"type\":\"summary\",\"version\":1}\n"));
  // The compare record is written after the column records, so cutting the text there leaves what
  // an interrupted run would.
  const std::string columnsOnly = text.substr(0, text.rfind("{\"type\":\"compare\""));
  EXPECT_EQ(ParseCompareResults(columnsOnly, "f").second.Message(),
            "f: no compare record (was the comparison interrupted?)");
  // Dropping the first line loses one of the two column records. The compare record states how
  // many there should be, which is how the loss is noticed.
  const std::size_t second = text.find('\n') + 1;
  EXPECT_EQ(ParseCompareResults(text.substr(second), "f").second.Message(),
            "f: 1 column records, the compare record says 2");
  std::string old = text;
  old.replace(old.find("\"version\":1"), 11, "\"version\":7");
  EXPECT_EQ(ParseCompareResults(old, "f").second.Message(), "f:1: version 7 records are not supported (want 1)");
  EXPECT_EQ(ParseCompareResults("not json\n", "f").second.Message(), "f:1: not a comparison record");

  // Counts no run of the shard could have made.
  EXPECT_EQ(ParseCompareResults(FormatCompareResults(c, base::Shard{0, 2, "", ""}), "f").second.Message(),
            "f: column \"none\" ran 20 seeds; shard 0 of 2 holds 10");

  // Files of other columns do not merge.
  const base::Shard firstHalf{0, 2, "", ""};
  const base::Shard secondHalf{1, 2, "", ""};
  // The two files agree on the workload, the seeds and the shard count, and hold different shards.
  // Only their second columns differ, so the refusal can come from nothing else.
  const Comparison mine = run(w, columns(w, DefaultKnobs(w), {{"variant", {"commit-in-order"}}}), "0:20", firstHalf);
  const Comparison other =
      run(w, columns(w, DefaultKnobs(w), {{"variant", {"resend-unacked"}}}), "0:20", secondHalf);
  auto [a, aerr] = ParseCompareResults(FormatCompareResults(mine, firstHalf), "a");
  auto [b, berr] = ParseCompareResults(FormatCompareResults(other, secondHalf), "b");
  // Each file is valid by itself; the disagreement shows only when they are merged. The message
  // counts columns from 1, "none" being the first.
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr);
  EXPECT_EQ(MergeComparisons({a, b}).second.Message(),
            "column 2 is \"commit-in-order\" in one file and \"resend-unacked\" in another");
}


// A variant whose rule the simulator never runs is "n/a" for a simulator
// workload wherever a comparison shows it, not a column of counts equal to
// the catalogue's; sweep and replay refuse it with one line.
TEST(CompareColumns, AVariantThatCannotActOnTheWorkloadIsNotApplicable) {
  const Workload& w = workload("commit-safety");
  const std::vector<CompareColumn> cols = columns(w, DefaultKnobs(w), {{"variant", {"commit-in-order", "catchup-fills-holes"}}});
  ASSERT_EQ(cols.size(), 3u);
  // An empty string means the variant applies and its column is run; otherwise the field holds the
  // name of the variant that does not apply.
  EXPECT_EQ(cols[1].NotApplicable, "");
  EXPECT_EQ(cols[2].NotApplicable, "catchup-fills-holes");
  const Comparison c = run(w, cols, "0:20");
  EXPECT_EQ(c.Columns[2].SeedsRun, 0) << "a column that cannot differ is not run";
  const std::string table = FormatCompareTable(c);
  // A 0 in the last cell would read as the variant having passed all 20 seeds, when none were run.
  EXPECT_NE(table.find("| seeds failed | 0 | 0 | n/a |\n"), std::string::npos) << table;
  EXPECT_NE(table.find("n/a: catchup-fills-holes does not apply to commit-safety"), std::string::npos) << table;
  const std::string file = FormatCompareResults(c, {});
  EXPECT_NE(file.find(R"("not_applicable":"catchup-fills-holes")"), std::string::npos) << file;
  // The mark has to survive the file as well, or a table made from saved results would show the
  // column as if it had been run.
  auto [back, err] = ParseCompareResults(file, "c");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(FormatCompareTable(back.C), table);
  EXPECT_NE(RenderCompareHtml(c, "t").find(R"("na":"catchup-fills-holes")"), std::string::npos);
  // The explorer runs every rule.
  EXPECT_EQ(columns(workload("explorer"), DefaultKnobs(workload("explorer")), {{"variant", {"catchup-fills-holes"}}})[1]
                .NotApplicable,
            "");

  // The second command joins the variant with another one: a single member that does not apply is
  // enough to refuse the whole set.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sweep", "commit-safety", "--seeds", "0:5", "--variant", "catchup-fills-holes"},
        std::vector<std::string>{"replay", "with-faults", "--seed", "1", "--variant", "commit-in-order,catchup-fills-holes"}}) {
    const CliRun r = RunCli(args);
    EXPECT_EQ(r.Status, 2) << args[0];
    // Counting newlines holds the error to exactly one line, with no usage text after it.
    EXPECT_TRUE(r.Err.find("does not apply to") != std::string::npos &&
                std::count(r.Err.begin(), r.Err.end(), '\n') == 1)
        << r.Err;
  }
}

TEST(CompareCommand, ListsVariantsAndMergesItsShardFiles) {
  const CliRun listed = RunCli({"variants"});
  EXPECT_EQ(listed.Status, 0);
  std::string want;
  for (const distsim::Variant& v : distsim::Variants()) {
    // Names are padded to 23 characters so that the rules line up. The subtraction is unsigned, so
    // a name longer than 23 would wrap round to a huge count and the string constructor would
    // throw; widen the column before adding such a name.
    want += std::string(v.Name) + std::string(23 - v.Name.size(), ' ') + std::string(v.Rule) +
            (v.InSimulator ? "" : " [explorer only]") + "\n";
  }
  for (const distsim::NamedVariantSet& n : distsim::NamedVariantSets()) {
    want += std::string(n.Name) + std::string(23 - n.Name.size(), ' ') + std::string(n.Summary) + ": " +
            std::string(n.Members) + "\n";
  }
  EXPECT_EQ(listed.Out, want);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "compare_command_test";
  // Clears what an earlier run that stopped halfway may have left, so that the merge sees only
  // this run's files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The whole run and both shards share these arguments, so only the shard and the output file
  // differ between them.
  const std::vector<std::string> args{"compare", "explorer",        "--seeds", "0:120",  "--variant",
                                      "commit-in-order", "--jobs", "2",  "--quiet"};
  const CliRun whole = RunCli(args);
  ASSERT_EQ(whole.Status, 0) << whole.Err;
  EXPECT_TRUE(whole.Out.starts_with("clusterexplore compare explorer --seeds 0:120: 120 seeds per column\n"));
  std::vector<std::string> merge{"merge"};
  for (int i = 0; i < 2; ++i) {
    const std::string file = (dir / ("shard-" + std::to_string(i) + ".jsonl")).string();
    std::vector<std::string> sharded = args;
    sharded.insert(sharded.end(), {"--shard", std::to_string(i) + "/2", "--json", file});
    ASSERT_EQ(RunCli(sharded).Status, 0);
    merge.push_back(file);
  }
  const CliRun merged = RunCli(merge);
  EXPECT_EQ(merged.Status, 0) << merged.Err;
  // Byte for byte the output of the unsharded command, heading included: merged output carries no
  // trace of the shards.
  EXPECT_EQ(merged.Out, whole.Out);

  const CliRun bad = RunCli({"compare", "explorer", "--seeds", "0:10", "--variant", "bogus"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_EQ(bad.Err,
            "clusterexplore: invalid --variant \"bogus\": unknown variant \"bogus\" (clusterexplore variants lists "
            "them)\n");
  std::filesystem::remove_all(dir);
}

TEST(ReplayFile, SaysWhetherAVariantRemovesTheCounterexamplesFailure) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "replay_variant_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "cex.txt").string();
  // Seed 1351 at jitter 8 is the failure the commit-safety table above shows under "none".
  ASSERT_EQ(RunCli({"shrink", "commit-safety", "--seed", "1351", "--jitter-max", "8", "--seed-search", "0",
                 "--max-attempts", "20", "-o", file})
                .Status,
            0);
  // The shrunk run promotes r1 while it lacks committed LSN 1, with no
  // barrier passing a hole on the way: refusing the promotion removes the
  // failure, the barrier rule does not.
  const CliRun fixed = RunCli({"replay", "--file", file, "--variant", "promote-complete"});
  // This test pins three exit statuses: 0 when the failure is gone, 1 when it is still there, 2
  // when the command is refused.
  EXPECT_EQ(fixed.Status, 0) << fixed.Err;
  EXPECT_NE(fixed.Out.find(" --variant promote-complete"), std::string::npos) << "the header names it";
  EXPECT_TRUE(fixed.Out.ends_with("under --variant promote-complete the counterexample's failure is gone\n"))
      << fixed.Out;
  // The table above shows 0 failures for this variant over a range that includes seed 1351, yet
  // here the failure stays: the file replays the shrunk run, not the seed's own, so the two
  // answers can differ.
  const CliRun kept = RunCli({"replay", "--file", file, "--variant", "barrier-holds-prefix"});
  EXPECT_EQ(kept.Status, 1);
  EXPECT_TRUE(
      kept.Out.ends_with("under --variant barrier-holds-prefix the counterexample's failure is still there\n"))
      << kept.Out;
  const CliRun refused = RunCli({"replay", "--file", file, "--jitter-max", "3"});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Err,
            "clusterexplore: replay --file takes no workload, seed or knobs but --variant: the file holds them\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace explore
