// JSON Lines results: what a sweep writes must read back whole, a file of
// another version must be refused, and shards must merge into the report of
// the unsharded sweep.
#include "explore/results.h"
#include "explore/version.h"

#include <gtest/gtest.h>

#include "explore/sweep.h"

namespace explore {
namespace {

// Checks that sweep results survive a trip through their JSON Lines text and that files merge into
// what one whole sweep would report. Helpers build outcomes and summaries in memory; the tests
// format them to text and parse that text back, with no file on disk. Merge tests pass the parsed
// files to Merge, then compare the rendered report with that of a summary tallied directly, or
// compare the exact error or Partial text. Expected texts are matched whole, so a change of
// wording in the library must be made here too.
const Workload& commitSafetyRow() { return *DefaultCatalog().Find("commit-safety"); }

SeedOutcome failure(std::int64_t seed, const char* text) {
  SeedOutcome o;
  o.Seed = seed;
  o.Failed = true;
  o.Signature = {FailureClass::InvariantViolation, Mask(text)};
  // A record takes exactly one line, so the newline and the quotes put into the message must be
  // escaped on writing and restored on reading.
  o.Message = std::string("t=17 after Promote on : ") + text + "\nsecond \"line\"";
  o.Index = 66;
  return o;
}

// Drops the parse error, so pass it literals that are known to parse.
SeedSet seedSet(std::string_view text) { return SeedSet::Parse(text).first; }

// A summary of seeds 0:10, where a seed is its own position.
SweepSummary summary(const std::vector<SeedOutcome>& failures, std::int64_t run) {
  SweepSummary s;
  s.W = &commitSafetyRow();
  s.K = DefaultKnobs(*s.W);
  // A fixed value that later checks depend on: it is read back as 8 and appears as --jitter-max 8
  // in the merge refusal text.
  s.K.Sim.JitterMax = 8;
  s.Seeds = seedSet("0:10");
  s.SeedsRun = run;
  // The first argument is a position in the seed set, which the seed can stand for only in 0:10. A
  // test that swaps in other Seeds has to pass no failures here and add them by position itself.
  for (const SeedOutcome& o : failures) s.Failures.Add(o.Seed, o);
  return s;
}

std::string FormatResults(const SweepSummary& s, const std::vector<SeedOutcome>& failures, const base::Shard& shard,
                          const RunFigures& f) {
  ResultsFile file;
  file.Summary = s;
  file.Shard = shard;
  file.Figures = f;
  // Reaches the library's two-argument function through argument-dependent lookup: the overload
  // above hides that name from ordinary lookup in this namespace, but ResultsFile belongs to
  // explore, so its functions are considered as well.
  return FormatResults(file, failures);
}

TEST(Results, ReadBackWhatWasWritten) {
  const std::vector<SeedOutcome> failures = {failure(3, "data divergence on primary r1 at LSN=1"),
                                             failure(8, "lock mu held")};
  const SweepSummary s = summary(failures, 10);
  const std::string text = FormatResults(s, failures, base::Shard{1, 4, "", ""}, RunFigures{2, 1.5});
  std::vector<SeedOutcome> seen;
  // The visitor collects whole records because the tally keeps just what a report needs; the Index
  // of the second failure is checked through it.
  auto [file, err] = ParseResults(text, "r.jsonl", DefaultCatalog(), [&seen](const SeedOutcome& o) { seen.push_back(o); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(file.Shard.index, 1);
  EXPECT_EQ(file.Shard.total, 4);
  EXPECT_EQ(file.Figures.Jobs, 2);
  // 1.5 has an exact binary form, so the double can be compared for equality after its trip
  // through decimal text.
  EXPECT_EQ(file.Figures.ElapsedSeconds, 1.5);
  // Comparing rendered reports covers whatever a report shows without naming each field of the
  // summary.
  EXPECT_EQ(FormatReport(file.Summary), FormatReport(s));
  ASSERT_EQ(file.Summary.Failures.Count(), 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Message, failures[0].Message);
  EXPECT_EQ(seen[1].Index, 66);
  EXPECT_EQ(file.Summary.Failures.Groups()[0]->First.Message, failures[0].Message);
  EXPECT_EQ(file.Summary.K.Sim.JitterMax, 8u);
  // Pins the order of the leading keys as well as their values, since it compares raw text and not
  // parsed JSON.
  EXPECT_TRUE(text.starts_with("{\"type\":\"failure\",\"version\":1,\"build\":\"" + std::string(BuildVersion()) +
                               "\",\"workload\":\"commit-safety\",\"knobs\":{"))
      << text;
}

TEST(Results, RefusesWhatItCannotTrust) {
  const std::string good = FormatResults(summary({failure(3, "x 1")}, 10), {failure(3, "x 1")}, base::Shard{}, RunFigures{});
  const std::size_t nl = good.find('\n');
  const std::string failureLine = good.substr(0, nl + 1);
  const std::string summaryLine = good.substr(nl + 1);
  auto withField = [&](std::string text, const std::string& from, const std::string& to) {
    // Replaces every occurrence, so a version edit reaches both records. The search resumes after
    // the inserted text because a replacement may contain what it replaces:
    // "version":18446744073709551617 begins with "version":1, and resuming at the same place would
    // never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  const std::string v2 = withField(good, "\"version\":1", "\"version\":2");
  // Each text breaks one rule and keeps the others, so that the wanted error is the one met. The
  // last case raises "failed" to 2 to match its two failure lines. In the interrupted case, 3
  // seeds run means seeds 0, 1 and 2, so seed 3 is the first one not reached. 4294967297 is 2^32 +
  // 1 and 18446744073709551617 is 2^64 + 1, which would become 1 if cut to 32 or 64 bits.
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {v2, "r.jsonl:1: version 2 records are not supported (want 1)"},
      {failureLine, "r.jsonl: no summary record (was the sweep interrupted?)"},
      {"not json\n", "r.jsonl:1: not a JSON object"},
      {summaryLine, "r.jsonl:1: summary counts 1 failures, the file holds 0"},
      {good + failureLine, "r.jsonl:3: record after the summary record"},
      {"{\"type\":\"failure\",\"version\":1,\"workload\":\"paxos\",\"knobs\":{}}\n", "r.jsonl:1: unknown workload \"paxos\""},
      // Versions compare whole, as 64 bits and beyond: none wraps to 1.
      {withField(good, "\"version\":1", "\"version\":4294967297"),
       "r.jsonl:1: version 4294967297 records are not supported (want 1)"},
      {withField(good, "\"version\":1", "\"version\":18446744073709551617"),
       "r.jsonl:1: missing \"version\""},
      {withField(good, "\"version\":1", "\"version\":-1"),
       "r.jsonl:1: version -1 records are not supported (want 1)"},
      // A number beyond its field's type is no number of that field.
      {withField(good, "\"jobs\":1", "\"jobs\":4294967297"), "r.jsonl:2: summary record lacks a field"},
      {withField(good, "\"seed\":3", "\"seed\":18446744073709551615"), "r.jsonl:1: failure record lacks a field"},
      // A typo in a class would turn a refusal into a broken property.
      {withField(good, "\"class\":\"invariant violation\"", "\"class\":\"invariant-violation\""),
       "r.jsonl:1: unknown failure class \"invariant-violation\" (want \"invariant violation\", \"step refusal\", "
       "\"determinism\" or \"stall\")"},
      // Failures and counts must be of the file's own seeds.
      {withField(good, "\"seed\":3", "\"seed\":12"), "r.jsonl:2: failure of seed 12, which is not in the seeds 0:10"},
      {withField(good, "\"seeds_run\":10", "\"seeds_run\":11"),
       "r.jsonl:2: summary counts 11 seeds run of the 10 seeds in 0:10"},
      // An interrupted sweep ran a prefix of its seeds, in order.
      {withField(good, "\"seeds_run\":10,", "\"seeds_run\":3,\"interrupted\":true,"),
       "r.jsonl:2: failure of seed 3, which the interrupted sweep did not reach"},
      {withField(good, "\"seeds_run\":10,", "\"seeds_run\":10,\"interrupted\":true,"),
       "r.jsonl:2: interrupted, yet counts 10 seeds run of the 10 seeds of shard 0 of 1"},
      {failureLine + withField(withField(good, "\"seed\":3", "\"seed\":1"), "\"failed\":1", "\"failed\":2"),
       "r.jsonl:3: failure of seed 1 out of seed-set order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [file, err] = ParseResults(c.text, "r.jsonl");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Merge, ShardsGiveTheUnshardedReport) {
  const std::vector<SeedOutcome> all = {failure(1, "a 1"), failure(2, "b 2"), failure(4, "a 4"), failure(9, "a 9")};
  const SweepSummary whole = summary(all, 10);
  std::vector<ResultsFile> files;
  // The order also serves the second half of the test, where pop_back must drop shard 1. Failures
  // reach the merge as seeds 2, 9, 1, 4, while the whole summary tallied them ascending, so equal
  // reports show that arrival order does not matter.
  for (std::int64_t i : {2, 0, 1}) {  // in any order
    std::vector<SeedOutcome> mine;
    for (const SeedOutcome& f : all) {
      // Shards are dealt by position; the seed's remainder works because seeds equal positions in
      // 0:10.
      if (f.Seed % 3 == i) mine.push_back(f);
    }
    // Ten seeds over three shards: shard 0 holds 0, 3, 6 and 9, the other two hold three each.
    SweepSummary part = summary(mine, i == 0 ? 4 : 3);
    auto [file, err] = ParseResults(FormatResults(part, mine, base::Shard{i, 3, "", ""}, RunFigures{}), "part");
    ASSERT_FALSE(err) << err.Message();
    files.push_back(std::move(file));
  }
  auto [merged, err] = Merge(files);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(FormatReport(merged), FormatReport(whole));

  files.pop_back();  // shard 1 missing: the report says so
  auto [partial, perr] = Merge(files);
  ASSERT_FALSE(perr);
  EXPECT_EQ(partial.Partial, "seeds 0:10: shards 0, 2 of 3; missing shard 1");
  // Of 25 shards 24 are missing; the text names the first ten and counts the other 14.
  EXPECT_EQ(ShardsText("0:9", {1}, 25), "seeds 0:9: shard 1 of 25; missing shards 0, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 14 more");
  // Shard 2 ran 3 seeds and shard 0 ran 4.
  EXPECT_EQ(partial.SeedsRun, 7);
}

TEST(Merge, RefusesFilesThatAreNotOneSweep) {
  auto parse = [](const SweepSummary& s, base::Shard shard) {
    auto [file, err] = ParseResults(FormatResults(s, {}, shard, RunFigures{}), "f");
    EXPECT_FALSE(err) << err.Message();
    return file;
  };
  const ResultsFile a = parse(summary({}, 5), base::Shard{0, 2, "", ""});
  SweepSummary other = summary({}, 5);
  // One differing knob is enough to refuse the merge.
  other.K.Sim.JitterMax = 3;
  SweepSummary overlapping = summary({}, 5);
  // Overlap is judged on the seed lists, not on what each shard ran: shard 0 of 2 of 0:10 holds
  // just the even seeds, yet seed 5 is refused.
  overlapping.Seeds = seedSet("5:20");
  const struct {
    ResultsFile second;
    const char* want;
  } cases[] = {
      {a, "seeds 0:10: shard 0 of 2 given twice"},
      {parse(summary({}, 5), base::Shard{0, 3, "", ""}), "seeds 0:10 split into 2 and into 3 shards"},
      {parse(other, base::Shard{1, 2, "", ""}),
       "cannot merge commit-safety --mode sync_quorum --writes 20 --jitter-max 8 --max-events 2000 --max-time 100000 "
       "with commit-safety --mode sync_quorum --writes 20 --jitter-max 3 --max-events 2000 --max-time 100000"},
      {parse(overlapping, base::Shard{}), "cannot merge: invalid seeds \"0:10,5:20\": seed 5 is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The order of the two files matters to the expected texts, which name the first file's
    // settings before the second's.
    auto [merged, err] = Merge({a, c.second});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

// An interrupted shard and the sweeps of what it lacked merge into the
// report of the uninterrupted sweep, however the shards were cut and in any
// order; a part left alone says what it lacks.
TEST(Merge, InterruptedSweepsAndTheirMissingSeedsGiveTheWholeReport) {
  // 101 seeds with gaps, so seeds and positions part ways: seed 100 is at position 40 and seed 200
  // at 41. Code that mixes the two up would pass on 0:10 but not here.
  const SeedSet all = SeedSet::Parse("0:40,100,200:260").first;
  std::vector<SeedOutcome> outcomes;  // every seed's outcome, in position order
  for (std::int64_t p = 0; p < all.size(); ++p) {
    const std::int64_t seed = all.At(p);
    SeedOutcome passed;
    passed.Seed = seed;
    outcomes.push_back(seed % 3 == 0 ? failure(seed, seed % 2 == 0 ? "a 1" : "b 2") : passed);
  }
  // The results file of shard `shard` of `list`, stopped after `run` of its
  // seeds when run >= 0.
  auto file = [&](const SeedSet& list, base::Shard shard, std::int64_t run) {
    ResultsFile f;
    f.Summary = summary({}, 0);
    f.Summary.Seeds = list;
    f.Shard = shard;
    const std::int64_t owned = OwnedCount(list.size(), shard);
    // A negative run, or one that reaches the shard's full share, gives a complete file.
    f.Interrupted = run >= 0 && run < owned;
    f.Summary.SeedsRun = f.Interrupted ? run : owned;
    std::vector<SeedOutcome> failures;
    for (std::int64_t k = 0; k < f.Summary.SeedsRun; ++k) {
      // The k-th seed of a shard is at position index + k * total of its list; shard 1 of 3 takes
      // positions 1, 4, 7. The outcome is then looked up by position in all, since list may be a
      // suffix whose positions start again at 0.
      const SeedOutcome& o = outcomes[static_cast<std::size_t>(all.PositionOf(list.At(shard.index + k * shard.total)))];
      if (!o.Failed) continue;
      failures.push_back(o);
      // Here the position is the one in this file's own list; relating it to the full set is left
      // to Merge.
      f.Summary.Failures.Add(list.PositionOf(o.Seed), o);
    }
    auto [read, err] = ParseResults(FormatResults(f, failures), "f");
    EXPECT_FALSE(err) << err.Message();
    return read;
  };
  SweepSummary whole = summary({}, all.size());
  whole.Seeds = all;
  for (std::int64_t p = 0; p < all.size(); ++p) {
    if (outcomes[static_cast<std::size_t>(p)].Failed) whole.Failures.Add(p, outcomes[static_cast<std::size_t>(p)]);
  }
  const base::Shard one{};
  auto shard = [](std::int64_t i) { return base::Shard{i, 3, "", ""}; };
  const ResultsFile part = file(all, one, 37);
  const ResultsFile rest = file(MissingSeeds(all, one, 37), one, -1);
  // Shard 1 owns 34 of the 101 seeds and stops after positions 1 to 28. Its missing set starts at
  // position 10 * 3 = 30, so the same shard of that set resumes at position 31 and has 24 seeds
  // left.
  const ResultsFile s1 = file(all, shard(1), 10);
  const ResultsFile s1rest = file(MissingSeeds(all, shard(1), 10), shard(1), 4);
  // Resumes a resumed sweep: after 4 of those 24 seeds the set moves on by 4 * 3 = 12 positions
  // and starts at seed 201, leaving the last 20 seeds of the shard.
  const ResultsFile s1last = file(MissingSeeds(s1rest.Summary.Seeds, shard(1), 4), shard(1), -1);
  // In the last case the three parts of shard 1 are out of order and mixed with the other shards,
  // so Merge has to find the chain from the seed sets.
  const struct {
    const char* name;
    std::vector<ResultsFile> files;
  } whole_cases[] = {
      {"interrupted, then the rest", {part, rest}},
      {"the rest first", {rest, part}},
      {"a shard interrupted twice", {file(all, shard(0), -1), s1last, s1, file(all, shard(2), -1), s1rest}},
  };
  for (const auto& c : whole_cases) {
    SCOPED_TRACE(c.name);
    auto [merged, err] = Merge(c.files);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(FormatReport(merged), FormatReport(whole));
  }
  EXPECT_EQ(rest.Summary.Seeds.Text(), "37:40,100,200:260");
  auto [alone, err] = Merge({part});
  ASSERT_FALSE(err);
  EXPECT_EQ(alone.Partial, "seeds 0:40,100,200:260: interrupted after 37 of 101 seeds; to finish, sweep --seeds 37:40,100,200:260");
  auto [two, twoErr] = Merge({file(all, shard(0), -1), s1});
  ASSERT_FALSE(twoErr);
  // Both gaps are reported together: the shard nobody gave, and the seeds that the interrupted one
  // lacks.
  EXPECT_EQ(two.Partial,
            "seeds 0:40,100,200:260: shards 0, 1 of 3; missing shard 2; seeds 0:40,100,200:260: shard 1 of 3 "
            "interrupted after 10 of 34 seeds; to finish, sweep --seeds 30:40,100,200:260 --shard 1/3");
}

// Two files whose seed counts add past int64: refused, never a negative
// count in the report.
TEST(Merge, SeedCountsNeverWrap) {
  SweepSummary huge = summary({}, INT64_MAX - 1);
  // The end is exclusive, so this set holds 2^63 - 2 seeds, one less than the int64 maximum and
  // equal to the count given as run. Five more pass the limit, and the two sets do not overlap, so
  // no other refusal comes first.
  huge.Seeds = seedSet("-9223372036854775808:-2");
  SweepSummary more = summary({}, 5);
  more.Seeds = seedSet("0:5");
  std::vector<ResultsFile> files;
  for (const SweepSummary& s : {huge, more}) {
    auto [file, err] = ParseResults(FormatResults(s, {}, base::Shard{}, RunFigures{}), "f");
    // Each file is valid alone; the refusal must come from adding the counts in Merge.
    ASSERT_FALSE(err) << err.Message();
    files.push_back(std::move(file));
  }
  auto [merged, err] = Merge(files);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot merge: more than 9223372036854775807 seeds run in all");
}

}  // namespace
}  // namespace explore
