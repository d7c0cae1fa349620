// Scenario selection by name, as Go's testing matches test names: patterns
// split at "/" outside brackets and parentheses match one name level each,
// "|" at the top level separates alternatives, and a name whose levels run
// out before the pattern's is a partial match that may still select its
// sub-scenarios. Patterns follow Go's regular-expression grammar (checked by
// ParseGoRegexp) and are matched by RE2, which implements the same
// semantics in linear time.
#include <re2/re2.h>

#include "base/format.h"
#include "runner/goregexp.h"
#include "runner/gotext.h"
#include "runner/internal.h"

namespace runner::internal {

class Regexp {
 public:
  explicit Regexp(std::string_view pattern) {
    GoPattern parsed = ParseGoRegexp(pattern);
    if (!parsed.error.empty()) {
      error_ = std::move(parsed.error);
      return;
    }
    re_ = std::make_unique<RE2>(re2::StringPiece(parsed.re2.data(), parsed.re2.size()), Opts());
    if (!re_->ok()) error_ = RE2Error();
  }
  bool ok() const { return error_.empty(); }
  // Go's error text; "" when the pattern compiled.
  const std::string& error() const { return error_; }
  bool Match(std::string_view text) const {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }

 private:
  static RE2::Options Opts() {
    RE2::Options options;
    options.set_log_errors(false);
    // Go allows compiled programs of up to 128 MB; RE2's default budget of
    // 8 MB would refuse patterns that Go accepts.
    options.set_max_mem(std::int64_t{128} << 20);
    return options;
  }

  // RE2 refusing what Go's grammar accepts is rare (a Unicode script newer
  // than this RE2's tables); its reason is given in Go's words.
  std::string RE2Error() const {
    std::string_view code;
    switch (re_->error_code()) {
      case RE2::ErrorBadEscape: code = "invalid escape sequence"; break;
      case RE2::ErrorBadCharClass: code = "invalid character class"; break;
      case RE2::ErrorBadCharRange: code = "invalid character class range"; break;
      case RE2::ErrorMissingBracket: code = "missing closing ]"; break;
      case RE2::ErrorMissingParen: code = "missing closing )"; break;
      case RE2::ErrorUnexpectedParen: code = "unexpected )"; break;
      case RE2::ErrorTrailingBackslash: code = "trailing backslash at end of expression"; break;
      case RE2::ErrorRepeatArgument: code = "missing argument to repetition operator"; break;
      case RE2::ErrorRepeatSize: code = "invalid repeat count"; break;
      case RE2::ErrorRepeatOp: code = "invalid nested repetition operator"; break;
      case RE2::ErrorBadPerlOp: code = "invalid or unsupported Perl syntax"; break;
      case RE2::ErrorBadUTF8: code = "invalid UTF-8"; break;
      case RE2::ErrorBadNamedCapture: code = "invalid named capture"; break;
      case RE2::ErrorPatternTooLarge: code = "expression too large"; break;
      default: code = "unexpected error"; break;
    }
    return base::Sprintf("error parsing regexp: %s: `%s`", code, re_->error_arg());
  }

  std::string error_;
  std::unique_ptr<RE2> re_;  // set when the pattern passed Go's grammar
};

namespace {

// Go's testing.isSpace: what turns into "_" in names (not Unicode's Z class).
bool IsNameSpace(char32_t r) {
  if (r < 0x2000) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
        return true;
      default:
        return false;
    }
  }
  if (r <= 0x200A) return true;
  return r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Go's splitRegexp.
std::vector<std::vector<std::string>> SplitPattern(std::string_view s) {
  std::vector<std::vector<std::string>> alternatives;
  std::vector<std::string> levels;
  int brackets = 0;
  int parens = 0;
  for (std::size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '[': ++brackets; break;
      case ']': brackets = brackets > 0 ? brackets - 1 : 0; break;
      case '(': if (brackets == 0) ++parens; break;
      case ')': if (brackets == 0) --parens; break;
      case '\\': ++i; break;
      case '/':
      case '|':
        if (brackets == 0 && parens == 0) {
          levels.emplace_back(s.substr(0, i));
          if (s[i] == '|') alternatives.push_back(std::exchange(levels, {}));
          s.remove_prefix(i + 1);
          i = 0;
          continue;
        }
        break;
      default: break;
    }
    ++i;
  }
  levels.emplace_back(s);
  alternatives.push_back(std::move(levels));
  return alternatives;
}

std::vector<std::string> SplitName(std::string_view name) {
  std::vector<std::string> elems;
  std::size_t start = 0;
  for (std::size_t slash; (slash = name.find('/', start)) != std::string_view::npos; start = slash + 1) {
    elems.emplace_back(name.substr(start, slash - start));
  }
  elems.emplace_back(name.substr(start));
  return elems;
}

}  // namespace

std::string RewriteName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    if (IsNameSpace(d.rune)) {
      out += '_';
    } else if (!IsPrint(d.rune)) {
      out += EscapeRune(d.rune);
    } else {
      AppendRune(out, d.rune);  // a bad byte decoded as U+FFFD, which is printable
    }
  }
  return out;
}

std::string CheckPattern(std::string_view pattern) { return Regexp(pattern).error(); }

bool MatchPattern(std::string_view pattern, std::string_view text) { return Regexp(pattern).Match(text); }

Matcher::~Matcher() = default;

std::unique_ptr<Matcher> Matcher::New(std::string_view run, std::string_view skip, std::string* error) {
  std::unique_ptr<Matcher> m(new Matcher());  // private constructor: make_unique cannot reach it
  // Go numbers the elements within each alternative, and names the
  // alternative only when the flag has a top-level "|".
  auto compile = [&](std::string_view patterns, std::string_view flag, Alternatives& into) {
    const std::vector<std::vector<std::string>> alternatives = SplitPattern(patterns);
    for (std::size_t a = 0; a < alternatives.size(); ++a) {
      Level compiled;
      for (std::size_t e = 0; e < alternatives[a].size(); ++e) {
        const std::string pattern = RewriteName(alternatives[a][e]);
        auto re = std::make_unique<Regexp>(pattern);
        if (!re->ok()) {
          *error = base::Sprintf("element %d of %s (%q): %s", e, flag, pattern, re->error());
          if (alternatives.size() > 1) *error = base::Sprintf("alternation %d of %s", a, *error);
          return false;
        }
        compiled.push_back(std::move(re));
      }
      into.push_back(std::move(compiled));
    }
    return true;
  };
  if (!run.empty()) {
    m->has_filter_ = true;
    if (!compile(run, "-test.run", m->filter_)) return nullptr;
  }
  if (!skip.empty() && !compile(skip, "-test.skip", m->skip_)) return nullptr;
  return m;
}

bool Matcher::Matches(const Alternatives& alternatives, const std::vector<std::string>& elems, bool* partial) {
  for (const Level& level : alternatives) {
    bool all = true;
    for (std::size_t i = 0; i < elems.size() && i < level.size(); ++i) {
      if (!level[i]->Match(elems[i])) {
        all = false;
        break;
      }
    }
    if (all) {
      *partial = elems.size() < level.size();
      return true;
    }
  }
  *partial = false;
  return false;
}

Matcher::Decision Matcher::FullName(std::string_view parent, std::string_view subname) {
  std::string name(subname);
  std::lock_guard<std::mutex> lock(mu_);
  if (!parent.empty()) {
    // Unique among siblings: a repeated name gets "#01", "#02", ...
    name = std::string(parent) + "/" + RewriteName(subname);
    bool empty = subname.empty();
    for (;;) {
      auto it = sub_names_.find(name);
      if (!empty && it == sub_names_.end()) {
        sub_names_[name] = 1;
        break;
      }
      int next = it == sub_names_.end() ? 0 : it->second;
      sub_names_[name] = next + 1;
      name = base::Sprintf("%s#%02d", name, next);
      empty = false;
    }
  }
  const std::vector<std::string> elems = SplitName(name);
  bool partial = false;
  if (has_filter_ && !Matches(filter_, elems, &partial)) return {name, false};
  bool partial_skip = false;
  if (!skip_.empty() && Matches(skip_, elems, &partial_skip) && !partial_skip) return {name, false};
  return {name, true};
}

}  // namespace runner::internal
