// Pieces of the runner that are tested on their own: the command line, Go's
// duration syntax and the name matcher. Not for scenario code.
#ifndef RUNNER_INTERNAL_H_
#define RUNNER_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner::internal {

// Options of one run, as given on the command line.
struct Options {
  std::string run;                // -test.run: regular expression, "" runs all
  std::string skip;               // -test.skip: regular expression, "" skips none
  bool verbose = false;           // -test.v
  bool test2json = false;         // -test.v=test2json: verbose, framing lines marked with ^V for test2json
  bool json = false;              // -test.json: print go test -json's event stream instead of the report
  std::string junit;              // -test.junit: write a JUnit XML report to this file ("" for none)
  std::string list;               // -test.list: regular expression, "" does not list
  bool list_given = false;        // -test.list was present (even empty)
  std::uint64_t count = 1;        // -test.count
  bool failfast = false;          // -test.failfast
  int parallel = 1;               // -test.parallel: at most this many parallel scenarios at once
  std::string shuffle = "off";    // -test.shuffle: "off", "on" or a seed
  std::int64_t timeout_ns = 0;    // -test.timeout: 0 disables it
};

// What parsing the command line decided.
struct ParseResult {
  enum class Outcome { kRun, kExit } outcome = Outcome::kRun;
  int status = 0;       // exit status when outcome is kExit
  std::string stderr_text;  // what to print on stderr before exiting
};

// Parses Go-style flags (-flag, --flag, -flag=value, -flag value); stops at
// the first non-flag argument or "--". `options` holds the defaults on entry
// (its `parallel` is shown as -test.parallel's default in the usage). Bad flags give Go's one-line error, the usage text and
// status 2; -h and -help give the usage text and status 0.
ParseResult ParseFlags(int argc, const char* const* argv, Options& options);

// The usage text printed for -h and after a flag error.
std::string Usage(std::string_view program, int default_parallel);

// Go's time.ParseDuration and time.Duration.String, in nanoseconds.
std::optional<std::int64_t> ParseDuration(std::string_view text);
std::string FormatDuration(std::int64_t ns);

// One regular expression in Go's syntax.
class Regexp;

// Go's name matcher: -test.run and -test.skip split at top-level "/" into
// one pattern per name level, and at top-level "|" into alternatives.
class Matcher {
 public:
  // Returns nullptr and sets `error` to Go's message ("element 0 of -test.run
  // (\"a(\"): error parsing regexp: ...") when a pattern does not compile.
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

// Compiles `pattern` alone; "" when it is valid, else Go's error text.
std::string CheckPattern(std::string_view pattern);
// Unanchored search, as Go's regexp.MatchString. REQUIRES: a valid pattern.
bool MatchPattern(std::string_view pattern, std::string_view text);

}  // namespace runner::internal

#endif  // RUNNER_INTERNAL_H_
