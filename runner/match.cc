// Scenario selection by name, as Go's testing matches test names: patterns
// split at "/" outside brackets and parentheses match one name level each,
// "|" at the top level separates alternatives, and a name whose levels run
// out before the pattern's is a partial match that may still select its
// sub-scenarios. Patterns use Go's regular-expression syntax, which RE2
// implements exactly and in linear time.
#include <re2/re2.h>

#include "base/format.h"
#include "runner/internal.h"

namespace runner::internal {

class Regexp {
 public:
  explicit Regexp(std::string_view pattern) : re_(PatternOf(pattern), Opts()) {}
  bool ok() const { return re_.ok(); }
  bool Match(std::string_view text) const { return RE2::PartialMatch(text, re_); }

  // Go's regexp/syntax message for the compile error.
  std::string GoError() const {
    std::string_view code;
    switch (re_.error_code()) {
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
    return base::Sprintf("error parsing regexp: %s: `%s`", code, re_.error_arg());
  }

 private:
  static re2::StringPiece PatternOf(std::string_view p) { return re2::StringPiece(p.data(), p.size()); }
  static RE2::Options Opts() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
  }
  RE2 re_;
};

namespace {

// Go's rewrite: blanks in names become underscores so that names stay one
// shell word.
std::string Rewrite(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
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

std::string CheckPattern(std::string_view pattern) {
  Regexp re(pattern);
  return re.ok() ? "" : re.GoError();
}

bool MatchPattern(std::string_view pattern, std::string_view text) { return Regexp(pattern).Match(text); }

Matcher::~Matcher() = default;

std::unique_ptr<Matcher> Matcher::New(std::string_view run, std::string_view skip, std::string* error) {
  std::unique_ptr<Matcher> m(new Matcher());  // private constructor: make_unique cannot reach it
  auto compile = [&](std::string_view patterns, std::string_view flag, Alternatives& into) {
    int index = 0;
    for (const auto& levels : SplitPattern(patterns)) {
      Level compiled;
      for (const std::string& raw : levels) {
        std::string pattern = Rewrite(raw);
        auto re = std::make_unique<Regexp>(pattern);
        if (!re->ok()) {
          *error = base::Sprintf("element %d of %s (%q): %s", index, flag, pattern, re->GoError());
          return false;
        }
        compiled.push_back(std::move(re));
        ++index;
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
    name = std::string(parent) + "/" + Rewrite(subname);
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
