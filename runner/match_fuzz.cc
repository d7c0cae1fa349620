// libFuzzer target: name patterns and names from arbitrary bytes. The input
// is a pattern, a NUL, then names separated by NULs.
// Properties: nothing crashes; a pattern Go's grammar refuses is refused
// with that grammar's text and never reaches RE2; a pattern it accepts
// compiles under RE2 (short patterns, to keep runs fast); rewritten names
// are valid UTF-8 made of printable runes and no spaces; the matcher's
// verdicts do not depend on how often a name was seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runner/goregexp.h"
#include "runner/gotext.h"
#include "runner/internal.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// Go's testing.isSpace, restated: what a rewritten name may not contain.
bool IsNameSpace(char32_t r) {
  return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 || r == 0xA0 ||
         r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runner::internal;
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  std::vector<std::string_view> names;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    for (;;) {
      const std::size_t next = rest.find('\0');
      names.push_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }

  const GoPattern go = ParseGoRegexp(pattern);
  if (!go.error.empty()) {
    Require(go.error.rfind("error parsing regexp: ", 0) == 0);
    Require(CheckPattern(pattern) == go.error);  // refused before RE2, in Go's words
  } else if (pattern.size() <= 256) {
    Require(CheckPattern(pattern).empty());  // RE2 takes every spelling we give it
  }

  for (std::string_view name : names) {
    const std::string rewritten = RewriteName(name);
    for (std::string_view t = rewritten; !t.empty();) {
      const DecodedRune d = DecodeRune(t);
      Require(d.size >= 1 && !(d.rune == kRuneError && d.size == 1));
      Require(IsPrint(d.rune) && !IsNameSpace(d.rune));
      t.remove_prefix(d.size);
    }
  }

  if (pattern.size() > 256) return 0;
  std::string error;
  auto matcher = Matcher::New(pattern, pattern.substr(pattern.size() / 2), &error);
  if (matcher == nullptr) {
    Require(!error.empty());
    return 0;
  }
  for (std::string_view name : names) {
    const Matcher::Decision first = matcher->FullName("", name);
    Require(first.name == name);
    const Matcher::Decision again = matcher->FullName("", name);
    Require(again.run == first.run);  // top-level names are not made unique
    const Matcher::Decision sub = matcher->FullName("TestFuzz", name);
    Require(sub.name.rfind("TestFuzz/", 0) == 0);
  }
  return 0;
}
