// Pieces of the runner that are tested on their own: the command line, Go's
// duration syntax and the name matcher. Not for scenario code.
#ifndef RUNNER_INTERNAL_H_
#define RUNNER_INTERNAL_H_

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Only declared here: the command-line half of the runner (runner_cmdline)
// is built by clang for the fuzz targets, and clang 14 cannot compile
// runner.h's std::source_location against GCC 12's library.
namespace runner {
struct Scenario;
struct DynamicScenario;
}  // namespace runner

namespace runner::internal {

// Options of one run, as given on the command line. Integers are 64-bit, as
// Go's int and uint flags are on the platforms we build for.
struct Options {
  std::string run;                // -test.run: regular expression, "" runs all
  std::string skip;               // -test.skip: regular expression, "" skips none
  bool verbose = false;           // -test.v (true, false or test2json)
  bool test2json = false;         // -test.v=test2json: verbose, framing lines marked with ^V for test2json
  bool verbose_given = false;     // -test.v was on the command line: -test.json makes the run verbose only without it
  bool indent_marked_results = false;  // marked sub-scenario results indented as in the verbose report (-test.json)
  bool json = false;              // -test.json: print go test -json's event stream instead of the report
  std::string junit;              // -test.junit: write a JUnit XML report to this file ("" for none)
  std::string list;               // -test.list: regular expression, "" does not list
  bool list_given = false;        // -test.list was given a non-empty pattern: list and exit
  std::uint64_t count = 1;        // -test.count
  bool failfast = false;          // -test.failfast
  bool panic_on_exit0 = false;    // -test.paniconexit0: accepted as go test passes it; no effect
  std::int64_t parallel = 1;      // -test.parallel: at most this many parallel scenarios at once
  std::string shuffle = "off";    // -test.shuffle: "off", "on" or a seed
  std::int64_t timeout_ns = 0;    // -test.timeout: 0 (or less) disables it
};

// What parsing the command line decided.
struct ParseResult {
  enum class Outcome { kRun, kExit } outcome = Outcome::kRun;
  int status = 0;       // exit status when outcome is kExit
  std::string stderr_text;  // what to print on stderr before exiting
};

// The functions below are pure: they read only their arguments and are safe
// from any thread.

// Parses Go-style flags (-flag, --flag, -flag=value, -flag value); stops at
// the first non-flag argument or "--". `options` holds the defaults on entry
// (its `parallel` is shown as -test.parallel's default in the usage). Bad
// flags give Go's one-line error, the usage text and status 2; -h and -help
// give the usage text and status 0. Integer values follow Go's
// strconv.ParseInt(s, 0, 64): "0x10", "0o17", "0b1", "017", "1_000", "+5".
ParseResult ParseFlags(int argc, const char* const* argv, Options& options);

// Whether the command line asks for -test.json anywhere among its flags,
// even past the flag ParseFlags stopped at: a bad command line is still
// reported as the event stream the caller asked for.
bool JsonRequested(int argc, const char* const* argv);

// The usage text printed for -h and after a flag error.
std::string Usage(std::string_view program, std::int64_t default_parallel);

// Go's strconv.ParseInt(s, 10, 64), shaped like std::from_chars: on success
// `ptr` is the end of `s`; a bad digit gives std::errc::invalid_argument, a
// value beyond 64 bits std::errc::result_out_of_range ("+5" is 5, "1_0" is
// a syntax error). The -test.shuffle seed is read this way.
std::from_chars_result ParseDecimalInt64(std::string_view s, std::int64_t& out);

// Go's time.ParseDuration and time.Duration.String, in integer nanoseconds
// (a fraction is scaled in double precision and truncated, as Go does, so
// "0.5ns" is 0 and "1.9ns" is 1). The range is that of int64 nanoseconds:
// "2562047h47m16.854775807s" is the largest duration, and
// "-2562047h47m16.854775808s" the smallest.
std::optional<std::int64_t> ParseDuration(std::string_view text);
// As above; on failure `*error` gets Go's text ("time: unknown unit \"x\" in
// duration \"5x\"").
std::optional<std::int64_t> ParseDuration(std::string_view text, std::string* error);
std::string FormatDuration(std::int64_t ns);

// Go's rewrite of a -test.run element or a sub-scenario name: space
// characters become "_", other non-printable runes their strconv.QuoteRune
// escape without the quotes ("\a", "\u200b"), bytes that are not UTF-8
// U+FFFD. Names stay one shell word and printable.
std::string RewriteName(std::string_view s);

// One regular expression in Go's syntax.
class Regexp;

// Go's name matcher: -test.run and -test.skip split at top-level "/" into
// one pattern per name level, and at top-level "|" into alternatives.
class Matcher {
 public:
  // Returns nullptr and sets `error` to Go's message when a pattern does not
  // compile: "element 0 of -test.run (\"a(\"): error parsing regexp: ..."
  // when the flag has no top-level "|", else "alternation 1 of element 0 of
  // ..." (alternatives and the levels within each counted from 0). Elements
  // are rewritten as names are (RewriteName) before they are compiled, so
  // "a b" selects "a_b" and bytes that are not UTF-8 are no error.
  static std::unique_ptr<Matcher> New(std::string_view run, std::string_view skip, std::string* error);
  ~Matcher();

  struct Decision {
    std::string name;  // the full, unique name of the scenario
    bool run;          // it is selected
  };
  // Decides for the sub-scenario `subname` of the scenario `parent` ("" for
  // top-level scenarios), and makes the name unique among its siblings
  // ("x", "x#01", ...). Thread-safe.
  Decision FullName(std::string_view parent, std::string_view subname);

 private:
  using Level = std::vector<std::unique_ptr<Regexp>>;  // one pattern per name level
  using Alternatives = std::vector<Level>;
  Matcher() = default;
  static bool Matches(const Alternatives& alternatives, const std::vector<std::string>& elems, bool* partial);

  Alternatives filter_;  // empty: everything matches
  Alternatives skip_;    // empty: nothing is skipped
  bool has_filter_ = false;
  std::mutex mu_;
  std::map<std::string, int> sub_names_;
};

// Compiles `pattern` alone, with Go's regular-expression syntax; "" when it
// is valid, else Go's error text ("error parsing regexp: ...").
std::string CheckPattern(std::string_view pattern);
// Unanchored search, as Go's regexp.MatchString. REQUIRES: a valid pattern.
bool MatchPattern(std::string_view pattern, std::string_view text);

// What Main does once the command line is parsed (and is not -test.list):
// runs `catalogue` -test.count times and writes the report to `out`; returns
// the exit status. The default -test.parallel is DefaultParallel().
int RunScenarios(std::span<const DynamicScenario> catalogue, const Options& options, std::FILE* out);
// The CPUs this process may run on (its affinity mask), as Go's GOMAXPROCS.
int DefaultParallel();

}  // namespace runner::internal

#endif  // RUNNER_INTERNAL_H_
