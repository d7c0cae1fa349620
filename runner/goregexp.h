// Go's regular-expression grammar, checked before a pattern reaches RE2.
//
// RE2 and Go's regexp share a design but not a grammar. RE2 accepts \C (any
// byte), which Go rejects; Go rejects a parse tree more than 1000 levels deep
// ("expression nests too deeply") and one whose compiled form would pass
// 128 MB ("expression too large"), where RE2 has other limits; Go accepts
// (?<name>re), \_ and repeated capture names, which this RE2 rejects. So each
// pattern is parsed here as Go's regexp/syntax parses it with its Perl flags
// (the same parse stack, literal merging, alternation factoring and limit
// checks, so the same tree shape and the same first error), and RE2 is given
// a spelling of the same expression that it accepts.
//
// Invariants:
//  1. `error` is empty exactly when Go's regexp.Compile accepts the pattern,
//     within the limits below; otherwise it is Go's text,
//     "error parsing regexp: <reason>: `<expression>`".
//  2. When `error` is empty, `re2` matches the same strings under RE2 as the
//     pattern does under Go: named groups become plain groups (numbering is
//     kept), \Q...\E becomes escaped literals, \_ becomes _; everything else
//     is passed through unchanged.
//  3. Parsing is linear in the pattern apart from Go's own bounded rework
//     (alternation factoring, and the limit checks that Go also makes), and
//     recursion is bounded by the 1000-level height limit.
//
// Limits (what is not modelled, and where it can show):
//  - \p{Name} classes are checked by name against Go's Unicode 15 tables,
//    but their contents are not held: a class counts as 2 runes towards Go's
//    32M-rune budget (Go counts its ranges), and \p{Zl}/\p{Zp}, one rune
//    each, stay classes where Go turns them into literals. This moves the
//    size and height limits only for patterns of tens of thousands of
//    classes.
//  - Case folding, which decides how (?i) literals and classes are grouped,
//    is Unicode's simple folding for Latin-1 and the orbits that reach into
//    it (k K U+212A, s S U+017F, U+00B5 U+039C U+03BC, U+00E5 U+00C5
//    U+212B, U+00FF U+0178); other runes fold to themselves here.
//
// Pure function; safe from any thread.
#ifndef RUNNER_GOREGEXP_H_
#define RUNNER_GOREGEXP_H_

#include <string>
#include <string_view>

namespace runner::internal {

struct GoPattern {
  std::string error;  // "" when Go accepts the pattern, else Go's error text
  std::string re2;    // when error is "": the same expression for RE2
};

// Parses `pattern` as Go's regexp.Compile does.
GoPattern ParseGoRegexp(std::string_view pattern);

}  // namespace runner::internal

#endif  // RUNNER_GOREGEXP_H_
