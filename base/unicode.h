// Runes and UTF-8 as Go's unicode/utf8 and strconv see them, for the
// formatter's %q, %c and %U and for anything else that must escape or rewrite
// text exactly as Go does.
//
//   (1) DecodeRune never fails: an invalid or truncated sequence, an overlong
//       form, a surrogate or a value above U+10FFFF decodes as U+FFFD of
//       length 1, so a caller that steps by the length visits every byte.
//   (2) AppendRune writes U+FFFD for a value that is not a valid rune.
//   (3) IsPrint is Go's unicode.IsPrint: categories L, M, N, P, S and the ASCII
//       space. Its table is generated from Unicode 15.0.0, the version of
//       current Go's tables (Go 1.21 on), by base/internal/gen_printable.py;
//       Go 1.19 has 13.0.0, so runes assigned in 14.0 and 15.0 print there
//       escaped and here raw.
//
// Thread-safe: pure functions over constant tables.
#ifndef BASE_UNICODE_H_
#define BASE_UNICODE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid sequence
  std::size_t size;  // bytes consumed: 1 to 4, 1 for an invalid sequence, 0 only at the end of s
};

// Decodes the rune that starts s[i]. REQUIRES: i <= s.size().
DecodedRune DecodeRune(std::string_view s, std::size_t i = 0);

// True for a code point that UTF-8 can carry (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);

// Appends the UTF-8 encoding of r, or of U+FFFD when r is not valid.
void AppendRune(std::string& out, char32_t r);

// Number of runes in s, an invalid byte counting as one (Go's RuneCountInString).
std::size_t RuneCount(std::string_view s);

// Go's unicode.IsPrint (see (3)).
bool IsPrint(char32_t r);

}  // namespace base

#endif  // BASE_UNICODE_H_
