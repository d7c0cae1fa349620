// One parser for every integer a person types: the forms it takes and
// refuses, the ranges, and the one message.
#include "base/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Each row goes through the 64-bit signed parse. The last accepted values sit next to the first
// refused ones on both sides, and bad syntax is told apart from a well-formed number that does not
// fit.
TEST(ParseDecimal, FormsAndRanges) {
  struct Row {
    std::string text;
    NumError want;
    std::int64_t value;  // when kNone
  };
  const Row rows[] = {
      {"0", NumError::kNone, 0},
      {"-0", NumError::kNone, 0},
      {"007", NumError::kNone, 7},
      {"9223372036854775807", NumError::kNone, kMax},
      {"-9223372036854775808", NumError::kNone, kMin},
      {"9223372036854775808", NumError::kRange, 0},
      {"-9223372036854775809", NumError::kRange, 0},
      {"99999999999999999999999", NumError::kRange, 0},
      {"", NumError::kSyntax, 0},
      {"-", NumError::kSyntax, 0},
      {"+1", NumError::kSyntax, 0},
      {" 1", NumError::kSyntax, 0},
      {"1 ", NumError::kSyntax, 0},
      {"1_000", NumError::kSyntax, 0},
      {"0x10", NumError::kSyntax, 0},
      {"1e3", NumError::kSyntax, 0},
      {"--1", NumError::kSyntax, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // 42 is the value of no row, so a parse that fails but still stores 0 or a partial number
    // shows up below.
    std::int64_t v = 42;
    EXPECT_EQ(ParseDecimal(row.text, v), row.want);
    EXPECT_EQ(v, row.want == NumError::kNone ? row.value : 42) << "left alone on an error";
  }
}

TEST(ParseDecimal, NarrowTypesRefuseWhatTheyCannotHold) {
  int i = 0;
  EXPECT_EQ(ParseDecimal("2147483647", i), NumError::kNone);
  EXPECT_EQ(i, 2147483647);
  EXPECT_EQ(ParseDecimal("2147483648", i), NumError::kRange);
  // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, a plausible but wrong answer.
  EXPECT_EQ(ParseDecimal("4294967297", i), NumError::kRange) << "must not wrap to 1";
  std::uint64_t u = 0;
  // 2^64 - 1 lies above the int64 maximum, so an unsigned parse cannot go through a signed 64-bit
  // value.
  EXPECT_EQ(ParseDecimal("18446744073709551615", u), NumError::kNone);
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ParseDecimal("18446744073709551616", u), NumError::kRange);
  EXPECT_EQ(ParseDecimal("-1", u), NumError::kRange);
  // The signed parse above takes the same text as 0; here the minus sign alone decides.
  EXPECT_EQ(ParseDecimal("-0", u), NumError::kRange) << "no sign on an unsigned value";
}

TEST(ParseBounded, OneMessageForEveryBadValue) {
  struct Row {
    std::string text;
    std::int64_t lo, hi;
    bool ok;
  };
  // Both bounds are inclusive: 1 and 10 pass in 1 to 10, while 0 and 11 fail. "-0" fails when lo
  // is 0 but passes when lo is -5.
  const Row rows[] = {
      {"5", 1, 10, true},    {"1", 1, 10, true},     {"10", 1, 10, true},  {"0", 1, 10, false},
      {"11", 1, 10, false},  {"-0", 0, 10, false},   {"-0", -5, 10, true}, {"-5", -5, 10, true},
      {"", 0, 10, false},    {"x", 0, 10, false},    {"+3", 0, 10, false}, {"9223372036854775808", 0, kMax, false},
      {"-9223372036854775808", kMin, kMax, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::int64_t v = 0;
    const Error err = ParseBounded<std::int64_t>("--jobs", row.text, row.lo, row.hi, v);
    EXPECT_EQ(!err, row.ok);
    if (err) {
      // Bad syntax, overflow and a value outside the bounds must all read alike: "11" gives
      // invalid --jobs "11": want an integer from 1 to 10.
      EXPECT_EQ(err.Message(), Sprintf("invalid --jobs %q: want an integer from %d to %d", row.text, row.lo, row.hi));
    }
  }
  std::uint64_t u = 0;
  EXPECT_EQ(ParseBounded<std::uint64_t>("--max-time", "-1", 0, 100, u).Message(),
            "invalid --max-time \"-1\": want an integer from 0 to 100");
}

}  // namespace
}  // namespace base
