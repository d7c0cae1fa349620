// Seed sets: what users type after --seeds, and the positions shards split.
#include "explore/seeds.h"

#include <gtest/gtest.h>

#include <vector>

namespace explore {
namespace {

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [set, err] = SeedSet::Parse(c.text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(all(set), c.want);
    EXPECT_EQ(set.Text(), c.text);
    for (std::int64_t p = 0; p < set.size(); ++p) EXPECT_EQ(set.PositionOf(set.At(p)), p);
  }
}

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [set, err] = SeedSet::Parse(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(SeedSet, HugeRangesCostNothing) {
  auto [set, err] = SeedSet::Parse("0:1000000000000,-5");
  ASSERT_FALSE(err);
  EXPECT_EQ(set.size(), 1000000000001);
  EXPECT_EQ(set.At(999999999999), 999999999999);
  EXPECT_EQ(set.At(1000000000000), -5);
  EXPECT_EQ(set.PositionOf(-4), -1);
}

}  // namespace
}  // namespace explore
