/*
 * Turns text into 64-bit integers by the rules of Go's strconv. ParseInt64 takes off the sign and
 * leaves the digits to ParseUint64, which settles the base and checks for overflow at each digit.
 * Text in base 0 that contains '_' gets a second pass, through underscoresOK. The caller's out is
 * written only on success.
 */
#include "base/integer.h"

namespace base {
namespace {

// Meant for comparing with letters only: it sets one bit, which also changes other bytes ('['
// becomes '{'), but none of them into a letter.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Go's underscoreOK: with base 0, "_" may only separate digits (or follow
// a base prefix), never lead, trail or double.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_10" is accepted.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

NumError ParseUint64(std::string_view s, int base, std::uint64_t& out) {
  if (s.empty()) return NumError::kSyntax;
  const bool base0 = base == 0;
  // Keeps the prefix, which is cut from s below but which underscoresOK needs to see.
  const std::string_view whole = s;
  if (base0) {
    base = 10;
    // A bare "0" leaves no digits and reads as 0. "0x" is too short for a prefix, so it is taken
    // as octal and fails at the 'x'.
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
      else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
      else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
      else base = 8, s.remove_prefix(1);
    }
  } else if (base < 2 || base > 36) {
    return NumError::kSyntax;
  }
  const auto ubase = static_cast<std::uint64_t>(base);
  // The smallest n for which n * ubase overflows. In base 10 it is 1844674407370955162; one less
  // still multiplies safely, and the wrap check after the addition then refuses a last digit above
  // 5.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / ubase + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<std::uint64_t>(lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= ubase) return NumError::kSyntax;
    if (n >= cutoff) return NumError::kRange;
    n *= ubase;
    const std::uint64_t next = n + d;
    if (next < n) return NumError::kRange;
    n = next;
  }
  // Checked last, so a bad digit or a range error is reported ahead of a misplaced '_'.
  if (underscores && !underscoresOK(whole)) return NumError::kSyntax;
  out = n;
  return NumError::kNone;
}

NumError ParseInt64(std::string_view s, int base, std::int64_t& out) {
  if (s.empty()) return NumError::kSyntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (NumError e = ParseUint64(s, base, magnitude); e != NumError::kNone) return e;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // The negative side reaches one further: a magnitude of 2^63 is valid only with '-'. Subtracting
  // from 0 while still unsigned avoids signed overflow for it.
  if (negative ? magnitude > kCutoff : magnitude >= kCutoff) return NumError::kRange;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return NumError::kNone;
}

}  // namespace base
