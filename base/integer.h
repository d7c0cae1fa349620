// Integers read from text: flags, environment variables and the fields of
// files, all through one parser so that every program accepts the same
// forms and says the same thing about a bad one.
//
//   (1) ParseUint64 and ParseInt64 are Go's strconv.ParseUint and ParseInt
//       for 64 bits (base 0: "0x10", "0o17", "0b1", "017", "1_000"; or a
//       fixed base): the test binaries' flags must read as Go's do.
//   (2) ParseDecimal reads what a person types for a count or an index:
//       decimal digits with an optional '-', nothing else (no '+', no
//       blanks, no '_', no base prefix). A value outside Int is a range
//       error, never a wrapped or clamped value.
//   (3) ParseBounded adds an inclusive range and the one message every
//       program prints for a bad value:
//         invalid NAME "TEXT": want an integer from LO to HI
//       A '-' is refused when LO is not negative, so "-0" is no index.
//
// Thread-safe: pure functions.
#ifndef BASE_INTEGER_H_
#define BASE_INTEGER_H_

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

// Why a text is not a number: bad syntax, or a number beyond the type.
enum class NumError { kNone, kSyntax, kRange };

// Go's strconv.ParseUint(s, base, 64); base is 0 or 2 to 36. A value beyond
// 64 bits is a range error as soon as it is seen, before any later bad
// digit, as in Go.
NumError ParseUint64(std::string_view s, int base, std::uint64_t& out);
// Go's strconv.ParseInt(s, base, 64).
NumError ParseInt64(std::string_view s, int base, std::int64_t& out);

// See (2). `out` is left alone on an error.
template <typename Int>
NumError ParseDecimal(std::string_view s, Int& out) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if (s.empty() || s[0] == '+') return NumError::kSyntax;
  if constexpr (std::is_unsigned_v<Int>) {
    if (s[0] == '-') return s.size() > 1 ? NumError::kRange : NumError::kSyntax;
    std::uint64_t v = 0;
    if (NumError e = ParseUint64(s, 10, v); e != NumError::kNone) return e;
    if (v > std::numeric_limits<Int>::max()) return NumError::kRange;
    out = static_cast<Int>(v);
  } else {
    std::int64_t v = 0;
    if (NumError e = ParseInt64(s, 10, v); e != NumError::kNone) return e;
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return NumError::kRange;
    out = static_cast<Int>(v);
  }
  return NumError::kNone;
}

// See (3). `name` is as the user wrote it: "--jobs", "TEST_SHARD_INDEX".
template <typename Int>
Error ParseBounded(std::string_view name, std::string_view text, Int lo, Int hi, Int& out) {
  Int v{};
  bool negativeOk = false;
  if constexpr (std::is_signed_v<Int>) negativeOk = lo < 0;
  const bool signOk = negativeOk || text.empty() || text[0] != '-';
  if (!signOk || ParseDecimal(text, v) != NumError::kNone || v < lo || v > hi) {
    return Errorf("invalid %s %q: want an integer from %d to %d", name, text, lo, hi);
  }
  out = v;
  return Error();
}

}  // namespace base

#endif  // BASE_INTEGER_H_
