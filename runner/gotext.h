// Text as Go's standard library reads it, for names and patterns that must
// come out exactly as a Go test binary would print or match them: UTF-8
// decoding with Go's replacement rule, the printable-rune test of
// strconv.IsPrint and the escapes of strconv.QuoteRune.
//
// Invariants:
//  1. DecodeRune never reads past the end of its input and always advances
//     (size >= 1) on a non-empty input, so a loop over it terminates.
//  2. A byte that does not start a valid, shortest UTF-8 sequence of a
//     Unicode scalar value decodes as (U+FFFD, 1), as in Go: surrogates,
//     overlong forms and values above U+10FFFF included.
//
// Pure functions of their arguments; safe from any thread.
#ifndef RUNNER_GOTEXT_H_
#define RUNNER_GOTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace runner::internal {

inline constexpr char32_t kRuneError = 0xFFFD;  // what a bad byte decodes to
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;     // the rune, or kRuneError
  std::size_t size;  // bytes consumed: 1..4, 0 only for an empty input
};

// Go's utf8.DecodeRuneInString of s[i:]. REQUIRES: i <= s.size().
DecodedRune DecodeRune(std::string_view s, std::size_t i = 0);

// Appends the UTF-8 form of `r`, or of U+FFFD when r is a surrogate or
// above U+10FFFF.
void AppendRune(std::string& out, char32_t r);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space. (DecodeRune, AppendRune and IsPrint have the contracts of
// the formatter's base/unicode.h, which is to replace them here.)
bool IsPrint(char32_t r);

// strconv.QuoteRune(r) without its quotes, for a rune that IsPrint rejects:
// "\a", "\x01", "\u200b", "\U000e0001".
std::string EscapeRune(char32_t r);

}  // namespace runner::internal

#endif  // RUNNER_GOTEXT_H_
