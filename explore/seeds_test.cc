// Seed sets: what users type after --seeds, and the positions shards split.
#include "explore/seeds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace explore {
namespace {

// Expands a set through At, one seed per position, so it suits only small sets; the huge ones
// below are probed at single positions.
std::vector<std::int64_t> all(const SeedSet& s) {
  std::vector<std::int64_t> out;
  for (std::int64_t p = 0; p < s.size(); ++p) out.push_back(s.At(p));
  return out;
}

TEST(SeedSet, ParsesRangesAndLists) {
  const struct {
    const char* text;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"0:3", {0, 1, 2}},
      {"8,10,25", {8, 10, 25}},
      {"5:7,1,-2:0", {5, 6, 1, -2, -1}},
      {"42", {42}},
      {"-0", {0}},
      // The ends of int64 are seeds like any other.
      {"9223372036854775807", {INT64_MAX}},
      {"-9223372036854775808", {INT64_MIN}},
      {"9223372036854775805:9223372036854775807,9223372036854775807",
       {INT64_MAX - 2, INT64_MAX - 1, INT64_MAX}},
      {"-9223372036854775808:-9223372036854775806", {INT64_MIN, INT64_MIN + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [set, err] = SeedSet::Parse(c.text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(all(set), c.want);
    // The text is kept as written, not rebuilt from the numbers: "-0" stays "-0" although its seed
    // is 0.
    EXPECT_EQ(set.Text(), c.text);
    // PositionOf must undo At at each position, which also holds for lists whose seeds are not in
    // rising order, such as "5:7,1,-2:0".
    for (std::int64_t p = 0; p < set.size(); ++p) EXPECT_EQ(set.PositionOf(set.At(p)), p);
  }
}

// The whole message is compared, so a change of wording, or of which check fires first, shows up
// here. In "0:9223372036854775807,-1" the first range already holds INT64_MAX seeds, which leaves
// no room for a single one more. INT64_MAX can be given only as a single seed, because a range's
// end is exclusive.
TEST(SeedSet, RejectsWithOneClearReason) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "invalid seeds \"\": want A:B (A <= seed < B) or a list such as 8,10,25"},
      {"5:5", "invalid seeds \"5:5\": range 5:5 is empty (A <= seed < B)"},
      {"9:3", "invalid seeds \"9:3\": range 9:3 is reversed (A <= seed < B)"},
      {"1,,2", "invalid seeds \"1,,2\": empty item"},
      {"x", "invalid seeds \"x\": \"x\" is not a seed"},
      {"1:y", "invalid seeds \"1:y\": \"1:y\" is not a range A:B of seeds"},
      {"0:10,3", "invalid seeds \"0:10,3\": seed 3 is given twice"},
      {"+1", "invalid seeds \"+1\": \"+1\" is not a seed"},
      {"9223372036854775808", "invalid seeds \"9223372036854775808\": \"9223372036854775808\" is not a seed"},
      {"0:9223372036854775807,9223372036854775807:9223372036854775807",
       "invalid seeds \"0:9223372036854775807,9223372036854775807:9223372036854775807\": range "
       "9223372036854775807:9223372036854775807 is empty (A <= seed < B)"},
      // More than INT64_MAX seeds: a position would overflow.
      {"-9223372036854775808:0", "invalid seeds \"-9223372036854775808:0\": too many seeds"},
      {"-9223372036854775808:9223372036854775807",
       "invalid seeds \"-9223372036854775808:9223372036854775807\": too many seeds"},
      {"0:9223372036854775807,-1", "invalid seeds \"0:9223372036854775807,-1\": too many seeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [set, err] = SeedSet::Parse(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

// Two ranges cover 1000000000001 seeds: the first fills positions 0 to 999999999999, so position
// 1000000000000 falls on the single seed -5.
TEST(SeedSet, HugeRangesCostNothing) {
  auto [set, err] = SeedSet::Parse("0:1000000000000,-5");
  ASSERT_FALSE(err);
  EXPECT_EQ(set.size(), 1000000000001);
  EXPECT_EQ(set.At(999999999999), 999999999999);
  EXPECT_EQ(set.At(1000000000000), -5);
  EXPECT_EQ(set.PositionOf(-4), -1);

  // The largest set there is: INT64_MAX seeds, the last position the last seed.
  auto [most, mostErr] = SeedSet::Parse("-9223372036854775808:-1");
  ASSERT_FALSE(mostErr) << mostErr.Message();
  // The end -1 is exclusive, so the seeds run from INT64_MIN to -2, which is INT64_MAX of them.
  EXPECT_EQ(most.size(), INT64_MAX);
  EXPECT_EQ(most.At(INT64_MAX - 1), -2);
  EXPECT_EQ(most.PositionOf(-2), INT64_MAX - 1);
  EXPECT_EQ(most.PositionOf(INT64_MIN), 0);
  EXPECT_EQ(most.PositionOf(-1), -1);
  // The range holds INT64_MAX - 1 seeds, leaving room for exactly one, which the single seed
  // INT64_MAX takes.
  auto [top, topErr] = SeedSet::Parse("1:9223372036854775807,9223372036854775807");
  ASSERT_FALSE(topErr) << topErr.Message();
  EXPECT_EQ(top.size(), INT64_MAX);
  EXPECT_EQ(top.At(INT64_MAX - 2), INT64_MAX - 1);
  EXPECT_EQ(top.At(INT64_MAX - 1), INT64_MAX);
  EXPECT_EQ(top.PositionOf(INT64_MAX), INT64_MAX - 1);
  // 0 lies in neither range, so it is no duplicate; it is refused because the set is already full.
  EXPECT_TRUE(SeedSet::Parse("1:9223372036854775807,9223372036854775807,0").second) << "one seed too many";
}

// What an interrupted sweep leaves: the suffix, written so that parsing it
// gives the same seeds, and comparable however a list was written.
TEST(SeedSet, SuffixesAreTheRestOfTheList) {
  // want is the exact text of the suffix: a range cut down to one seed is written without a colon
  // ("99"), and a suffix from the very end is empty text.
  const struct {
    const char* list;
    std::int64_t pos;
    const char* want;
  } cases[] = {
      {"0:100", 37, "37:100"},
      {"0:100", 0, "0:100"},
      {"0:100", 99, "99"},
      {"0:100", 100, ""},
      {"0:10,500,600:700", 10, "500,600:700"},
      {"0:10,500,600:700", 11, "600:700"},
      {"0:10,500,600:700", 12, "601:700"},
      {"9223372036854775806,9223372036854775807", 1, "9223372036854775807"},
      {"-9223372036854775808:-9223372036854775800", 3, "-9223372036854775805:-9223372036854775800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " from " + std::to_string(c.pos));
    auto [set, err] = SeedSet::Parse(c.list);
    ASSERT_FALSE(err);
    const SeedSet rest = set.Suffix(c.pos);
    EXPECT_EQ(rest.Text(), c.want);
    // Asserted rather than expected, because the loop below calls At on both sets and needs these
    // positions to be in range.
    ASSERT_EQ(rest.size(), set.size() - c.pos);
    for (std::int64_t p = 0; p < rest.size(); ++p) ASSERT_EQ(rest.At(p), set.At(c.pos + p));
    // An empty suffix has empty text, which Parse rejects, so only non-empty ones are parsed
    // again.
    if (rest.size() > 0) {
      auto [again, againErr] = SeedSet::Parse(rest.Text());
      ASSERT_FALSE(againErr);
      EXPECT_TRUE(again.SameSeeds(rest));
    }
  }
  // Drops the error, so a list that failed to parse would be compared as an empty set; the
  // literals below must be valid.
  auto parse = [](const char* text) { return SeedSet::Parse(text).first; };
  EXPECT_TRUE(parse("0:5,5:9").SameSeeds(parse("0:9")));
  // Three single seeds merge into one run from 3 to 5, the same run that 3:6 gives.
  EXPECT_TRUE(parse("3,4,5").SameSeeds(parse("3:6")));
  EXPECT_FALSE(parse("5:9,0:5").SameSeeds(parse("0:9")));  // the same seeds, another order
  EXPECT_FALSE(parse("0:9").SameSeeds(parse("0:10")));
}

}  // namespace
}  // namespace explore
