// The command line, durations, name patterns and name rewriting, checked
// against what a Go test binary answers for the same input. Unit tables pin
// each rule with Go's exact values and texts (taken from Go's strconv, time,
// regexp and testing); golden runs of runner_selftest and names_selftest show
// whole reports and exit statuses where a row changes what a user sees.
// Set UPDATE_GOLDEN=1 to rewrite the golden files, then review the diff.
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/shell_test_util.h"

#include "base/format.h"
#include "runner/goregexp.h"
#include "runner/gotext.h"
#include "runner/internal.h"

namespace runner::internal {
namespace {

// ParseFlags on a command line; `args` excludes the program name.
struct Parsed {
  ParseResult result;
  Options options;
  std::string first_line;  // of stderr_text
};

Parsed Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"prog"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  Parsed p;
  p.result = ParseFlags(static_cast<int>(argv.size()), argv.data(), p.options);
  p.first_line = p.result.stderr_text.substr(0, p.result.stderr_text.find('\n'));
  return p;
}

// Integer flags read as strconv.ParseInt(s, 0, 64) (-test.parallel) and
// ParseUint(s, 0, 64) (-test.count); the flag package's reasons.
TEST(Flags, IntegersFollowGoSyntaxIn64Bits) {
  struct Row {
    const char* flag;
    const char* value;
    std::int64_t want;  // when reason is ""
    const char* reason;
  };
  const Row rows[] = {
      {"test.parallel", "1_0", 10, ""},
      {"test.parallel", "0x_1", 1, ""},
      {"test.parallel", "0x_1_f", 31, ""},
      {"test.parallel", "0X1F", 31, ""},
      {"test.parallel", "+5", 5, ""},
      {"test.parallel", "0o17", 15, ""},
      {"test.parallel", "0O17", 15, ""},
      {"test.parallel", "017", 15, ""},
      {"test.parallel", "0_7", 7, ""},
      {"test.parallel", "0b101", 5, ""},
      {"test.parallel", "0b_1", 1, ""},
      {"test.parallel", "1_000_000", 1000000, ""},
      {"test.parallel", "3000000000", 3000000000, ""},
      {"test.parallel", "9223372036854775807", INT64_MAX, ""},
      {"test.parallel", "-9223372036854775808", INT64_MIN, ""},
      {"test.parallel", "-3", -3, ""},
      {"test.parallel", "00", 0, ""},
      {"test.parallel", "9223372036854775808", 0, "value out of range"},
      {"test.parallel", "-9223372036854775809", 0, "value out of range"},
      {"test.parallel", "99999999999999999999x", 0, "value out of range"},  // range is seen first
      {"test.parallel", "08", 0, "parse error"},
      {"test.parallel", "0x", 0, "parse error"},
      {"test.parallel", "0b", 0, "parse error"},
      {"test.parallel", "0x_", 0, "parse error"},
      {"test.parallel", "0_x1", 0, "parse error"},
      {"test.parallel", "1__0", 0, "parse error"},
      {"test.parallel", "_1", 0, "parse error"},
      {"test.parallel", "1_", 0, "parse error"},
      {"test.parallel", "1e3", 0, "parse error"},
      {"test.parallel", " 5", 0, "parse error"},
      {"test.parallel", "+-5", 0, "parse error"},
      {"test.parallel", "+", 0, "parse error"},
      {"test.parallel", "", 0, "parse error"},
      {"test.count", "1_0", 10, ""},
      {"test.count", "0x_1", 1, ""},
      {"test.count", "18446744073709551615", -1, ""},  // all 64 bits
      {"test.count", "18446744073709551616", 0, "value out of range"},
      {"test.count", "+5", 0, "parse error"},
      {"test.count", "-1", 0, "parse error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.flag) + "=" + row.value);
    Parsed p = Parse({std::string("-") + row.flag, row.value});
    if (*row.reason == '\0') {
      ASSERT_EQ(p.result.outcome, ParseResult::Outcome::kRun) << p.result.stderr_text;
      const std::int64_t got = std::string_view(row.flag) == "test.count" ? static_cast<std::int64_t>(p.options.count)
                                                                          : p.options.parallel;
      EXPECT_EQ(got, row.want);
    } else {
      EXPECT_EQ(p.result.status, 2);
      EXPECT_EQ(p.first_line, base::Sprintf("invalid value %q for flag -%s: %s", row.value, row.flag, row.reason));
    }
  }
}

// -test.v takes exactly true, false or test2json (Go 1.20 on); the last
// -test.v wins; -test.paniconexit0 is a plain boolean; an empty -test.list
// is no list request.
TEST(Flags, VerboseTest2jsonPanicOnExitAndEmptyList) {
  struct Row {
    std::vector<std::string> args;
    bool verbose, test2json, panic_on_exit0, list_given;
    const char* error;  // first line of the error, or ""
  };
  const Row rows[] = {
      {{"-test.v"}, true, false, false, false, ""},
      {{"-test.v=true"}, true, false, false, false, ""},
      {{"-test.v=test2json"}, true, true, false, false, ""},
      {{"--test.v=test2json", "-test.v=false"}, false, false, false, false, ""},
      {{"-test.v=false", "-test.v=test2json"}, true, true, false, false, ""},
      {{"-test.v=1"}, false, false, false, false,
       "invalid boolean value \"1\" for -test.v: invalid flag -test.v=1"},
      {{"-test.v=TRUE"}, false, false, false, false,
       "invalid boolean value \"TRUE\" for -test.v: invalid flag -test.v=TRUE"},
      {{"-test.paniconexit0"}, false, false, true, false, ""},
      {{"-test.paniconexit0=F"}, false, false, false, false, ""},
      {{"-test.paniconexit0=maybe"}, false, false, false, false,
       "invalid boolean value \"maybe\" for -test.paniconexit0: parse error"},
      {{"-test.list", ""}, false, false, false, false, ""},
      {{"-test.list="}, false, false, false, false, ""},
      {{"-test.list", "x", "-test.list="}, false, false, false, false, ""},
      {{"-test.list", "x"}, false, false, false, true, ""},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Parsed p = Parse(row.args);
    if (*row.error != '\0') {
      EXPECT_EQ(p.result.status, 2);
      EXPECT_EQ(p.first_line, row.error);
      continue;
    }
    ASSERT_EQ(p.result.outcome, ParseResult::Outcome::kRun) << p.result.stderr_text;
    EXPECT_EQ(p.options.verbose, row.verbose);
    EXPECT_EQ(p.options.test2json, row.test2json);
    EXPECT_EQ(p.options.panic_on_exit0, row.panic_on_exit0);
    EXPECT_EQ(p.options.list_given, row.list_given);
  }
  // Accepted, but no option of ours: the usage leaves it out.
  EXPECT_EQ(Usage("prog", 2).find("paniconexit0"), std::string::npos);
}

// The -test.shuffle seed: strconv.ParseInt(s, 10, 64).
TEST(Flags, ShuffleSeedIsDecimalParseInt) {
  struct Row {
    const char* text;
    std::int64_t want;
    std::errc ec;
  };
  const Row rows[] = {
      {"5", 5, std::errc()},
      {"+5", 5, std::errc()},
      {"-5", -5, std::errc()},
      {"-9223372036854775808", INT64_MIN, std::errc()},
      {"1_0", 0, std::errc::invalid_argument},  // underscores only with base 0
      {"0x10", 0, std::errc::invalid_argument},
      {"", 0, std::errc::invalid_argument},
      {"9223372036854775808", 0, std::errc::result_out_of_range},
      {"+99999999999999999999", 0, std::errc::result_out_of_range},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string_view text = row.text;
    std::int64_t got = 0;
    const std::from_chars_result r = ParseDecimalInt64(text, got);
    EXPECT_EQ(r.ec, row.ec);
    if (row.ec == std::errc()) {
      EXPECT_EQ(r.ptr, text.data() + text.size());
      EXPECT_EQ(got, row.want);
    }
  }
}

// time.ParseDuration: values in integer nanoseconds and Go's error texts.
TEST(Durations, ParseLikeGo) {
  struct Row {
    const char* text;
    std::int64_t ns;    // when error is ""
    const char* error;  // Go's text
  };
  const Row rows[] = {
      {"0.5ns", 0, ""},  // truncated: no timeout at all
      {"1.9ns", 1, ""},
      {"2562047h47m16.854775807s", INT64_MAX, ""},
      {"-2562047h47m16.854775808s", INT64_MIN, ""},
      {"2517h54m28.965670699s", 9064468965670699, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"2540400h10m10.000000001s", 9145440610000000001, ""},
      {"0.830103483285477580700h", 2988372539827, ""},  // fraction digits past 2^63 are dropped
      {"0.100000000000000000000h", 360000000000, ""},
      {"1h1m1s1ms1us1ns", 3661001001001, ""},
      {"3\xc2\xb5s", 3000, ""},  // U+00B5 micro sign
      {"3\xce\xbcs", 3000, ""},  // U+03BC Greek mu
      {".5s", 500000000, ""},
      {"1.s", 1000000000, ""},
      {"-0", 0, ""},
      {"+0", 0, ""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"1..5s", 0, "time: missing unit in duration \"1..5s\""},
      {"5x", 0, "time: unknown unit \"x\" in duration \"5x\""},
      {"1h30m ", 0, "time: unknown unit \"m \" in duration \"1h30m \""},
      {"3\xc2\xb5x", 0, "time: unknown unit \"\\xc2\\xb5x\" in duration \"3\\xc2\\xb5x\""},
      {"1\xffs", 0, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {".s", 0, "time: invalid duration \".s\""},
      {" 5s", 0, "time: invalid duration \" 5s\""},
      {"2562047h47m16.854775808s", 0, "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0, "time: invalid duration \"3000000h\""},
      {"4611686018427387904ns4611686018427387904ns", 0,
       "time: invalid duration \"4611686018427387904ns4611686018427387904ns\""},
      // Go's sum wraps to 0 here and accepts it; this overflow is refused.
      {"-9223372036854775808ns9223372036854775808ns", 0,
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string error;
    const std::optional<std::int64_t> got = ParseDuration(row.text, &error);
    if (*row.error == '\0') {
      ASSERT_TRUE(got.has_value()) << error;
      EXPECT_EQ(*got, row.ns);
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(error, row.error);
    }
  }
}

// Duration.String, and parsing what it prints gives the value back.
TEST(Durations, FormatLikeGoAndRoundTrip) {
  struct Row {
    std::int64_t ns;
    const char* text;
  };
  const Row rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200000, "2.2ms"},
      {999999999, "999.999999ms"},
      {3300000000, "3.3s"},
      {245000000000, "4m5s"},
      {245001000000, "4m5.001s"},
      {18367001000000, "5h6m7.001s"},
      {480000000001, "8m0.000000001s"},
      {-90500000000, "-1m30.5s"},
      {9064468965670699, "2517h54m28.965670699s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatDuration(row.ns), row.text);
    EXPECT_EQ(ParseDuration(row.text), row.ns);
  }
}

// Go's regexp grammar: what it refuses (with its text) and what it accepts
// that RE2 would read differently or refuse.
TEST(GoRegexp, SyntaxErrorsAsGoReportsThem) {
  struct Row {
    std::string pattern;
    std::string error;  // after "error parsing regexp: "; "" when accepted
  };
  const std::string nest999 = std::string(999, '(') + "a" + std::string(999, ')');
  const std::string nest1000 = std::string(1000, '(') + "a" + std::string(1000, ')');
  std::string repeats3355, repeats3356;
  for (int i = 0; i < 3356; ++i) (i < 3355 ? repeats3355 : repeats3356) += "x{1000}";
  repeats3356 = repeats3355 + repeats3356;
  const Row rows[] = {
      {"\\C", "invalid escape sequence: `\\C`"},
      {"a(", "missing closing ): `a(`"},
      {"a)", "unexpected ): `a)`"},
      {"[z-a]", "invalid character class range: `z-a`"},
      {"[a", "missing closing ]: `[a`"},
      {"x{1001}", "invalid repeat count: `{1001}`"},
      {"x{2,1}", "invalid repeat count: `{2,1}`"},
      {"((a{100}){100})", "invalid repeat count: `{100}`"},  // 10,000 copies nested
      {"(a{2}){501}", "invalid repeat count: `{501}`"},
      {"((a{10}){10}){10}", ""},
      {"a**", "invalid nested repetition operator: `**`"},
      {"a{2}{3}", "invalid nested repetition operator: `{2}{3}`"},
      {"*", "missing argument to repetition operator: `*`"},
      {"\\8", "invalid escape sequence: `\\8`"},
      {"\\1", "invalid escape sequence: `\\1`"},
      {"\\x{110000}", "invalid escape sequence: `\\x{110000`"},
      {"\\p{Foo}", "invalid character class range: `\\p{Foo}`"},
      {"\\p", "invalid character class range: `\\p`"},
      {"[[:foo:]]", "invalid character class range: `[:foo:]`"},
      {"(?i", "invalid or unsupported Perl syntax: `(?i`"},
      {"(?-)", "invalid or unsupported Perl syntax: `(?-)`"},
      {"(?P=n)", "invalid or unsupported Perl syntax: `(?P`"},
      {"(?<=a)", "invalid named capture: `(?<=a)`"},
      {"(?P<a-b>x)", "invalid named capture: `(?P<a-b>`"},
      {"a\\", "trailing backslash at end of expression: ``"},
      {"a\xff", "invalid UTF-8: `\xff`"},
      {nest999, ""},
      {nest1000, "expression nests too deeply: `" + nest1000 + "`"},
      {std::string(3000, '(') + std::string(3000, ')'), "expression nests too deeply: `" +
                                                          std::string(3000, '(') + std::string(3000, ')') + "`"},
      {[] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "(?:";
         return s + "a" + std::string(1500, ')');
       }(),
       ""},  // non-capturing groups add no level
      {repeats3355, ""},
      {repeats3356, "expression too large: `" + repeats3356 + "`"},
      {"\\Qa.b(\\E", ""},
      {"\\Qno end", ""},
      {"(?P<n>x)(?<n>y)", ""},  // Go 1.22 syntax and a repeated name
      {"\\_", ""},
      {"(?i)\\p{Greek}+|\\pN|[[:^alpha:]\\d]", ""},
      {"x{,5}{", ""},  // not repeats: literal braces
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern.substr(0, 60));
    const std::string want = row.error.empty() ? "" : "error parsing regexp: " + row.error;
    EXPECT_EQ(ParseGoRegexp(row.pattern).error, want);
  }
}

// What Go accepts and this RE2 does not spell the same way matches as in Go.
TEST(GoRegexp, GoOnlySpellingsMatchAsInGo) {
  struct Row {
    const char* pattern;
    const char* re2;  // what RE2 is given
    const char* matches;
    const char* does_not_match;
  };
  const Row rows[] = {
      {"\\Qa.b\\E", "a\\x{2e}b", "xa.by", "axb"},
      {"\\Q(x\\E+", "\\x{28}x+", "(xx", "x"},
      {"(?P<n>x)(?<n>y)", "(x)(y)", "xy", "yx"},
      {"a\\_b", "a_b", "a_b", "ab"},
      {"[\\_]", "[_]", "_", "a"},
      {"(?i)k", "(?i)k", "\xe2\x84\xaa", "x"},  // U+212A KELVIN SIGN folds to k
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    const GoPattern parsed = ParseGoRegexp(row.pattern);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.re2, row.re2);
    EXPECT_EQ(CheckPattern(row.pattern), "");
    EXPECT_TRUE(MatchPattern(row.pattern, row.matches));
    EXPECT_FALSE(MatchPattern(row.pattern, row.does_not_match));
  }
}

// testing's rewrite of names and -test.run elements.
TEST(Names, RewrittenAsGoRewritesThem) {
  struct Row {
    const char* name;
    const char* want;
  };
  const Row rows[] = {
      {"two words", "two_words"},
      {"tab\there", "tab_here"},
      {"line\nfeed\r\v\f", "line_feed___"},
      {"nbsp\xc2\xa0x", "nbsp_x"},             // U+00A0
      {"nel\xc2\x85x", "nel_x"},               // U+0085
      {"ideo\xe3\x80\x80x", "ideo_x"},         // U+3000
      {"em\xe2\x80\x83x", "em_x"},             // U+2003
      {"bell\a", "bell\\a"},
      {"bs\b", "bs\\b"},
      {"nul\x01\x7f", "nul\\x01\\x7f"},
      {"zw\xe2\x80\x8bx", "zw\\u200bx"},       // U+200B
      {"bom\xef\xbb\xbf", "bom\\ufeff"},       // U+FEFF
      {"shy\xc2\xad", "shy\\u00ad"},           // U+00AD
      {"tag\xf3\xa0\x80\x81", "tag\\U000e0001"},  // U+E0001
      {"pua\xee\x80\x80", "pua\\ue000"},       // U+E000
      {"bad\xff", "bad\xef\xbf\xbd"},          // U+FFFD
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},  // a cut sequence: each byte bad
      {"surr\xed\xa0\x80", "surr\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: three bad bytes
      {"caf\xc3\xa9 'q' \\ \"", "caf\xc3\xa9_'q'_\\_\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RewriteName(row.name), row.want);
  }
}

TEST(Matcher, ErrorsNumberedAsGoNumbersThem) {
  struct Row {
    const char* run;
    const char* skip;
    const char* error;
  };
  const Row rows[] = {
      {"a(", "", "element 0 of -test.run (\"a(\"): error parsing regexp: missing closing ): `a(`"},
      {"x/a(", "", "element 1 of -test.run (\"a(\"): error parsing regexp: missing closing ): `a(`"},
      {"x|a(", "", "alternation 1 of element 0 of -test.run (\"a(\"): error parsing regexp: missing closing ): `a(`"},
      {"x|y/a(", "",
       "alternation 1 of element 1 of -test.run (\"a(\"): error parsing regexp: missing closing ): `a(`"},
      {"[z-a]|x", "",
       "alternation 0 of element 0 of -test.run (\"[z-a]\"): error parsing regexp: invalid character class range: "
       "`z-a`"},
      {"a(|x", "", "element 0 of -test.run (\"a(|x\"): error parsing regexp: missing closing ): `a(|x`"},
      {"x", "y|\\C", "alternation 1 of element 0 of -test.skip (\"\\\\C\"): error parsing regexp: "
                     "invalid escape sequence: `\\C`"},
      // Elements are rewritten first: the error shows the rewritten text.
      {"a b(", "", "element 0 of -test.run (\"a_b(\"): error parsing regexp: missing closing ): `a_b(`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.run);
    std::string error;
    EXPECT_EQ(Matcher::New(row.run, row.skip, &error), nullptr);
    EXPECT_EQ(error, row.error);
  }
}

TEST(Matcher, ElementsAndNamesRewrittenAlike) {
  std::string error;
  // A tab, a no-break space and a bad byte in the pattern select the
  // rewritten names; a bad byte is no error.
  auto m = Matcher::New("TestX/tab\there|TestX/nbsp\xc2\xa0x|TestX/bad\xff", "", &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->FullName("TestX", "tab\there").name, "TestX/tab_here");
  EXPECT_TRUE(m->FullName("TestX", "tab\there#").run);
  EXPECT_TRUE(m->FullName("TestX", "nbsp\xc2\xa0x").run);
  EXPECT_TRUE(m->FullName("TestX", "bad\xff").run);
  EXPECT_FALSE(m->FullName("TestX", "other").run);
  // An escaped control character is matched as the text it became.
  auto bell = Matcher::New("TestX/bell\\\\a$", "", &error);
  ASSERT_NE(bell, nullptr) << error;
  const Matcher::Decision d = bell->FullName("TestX", "bell\a");
  EXPECT_EQ(d.name, "TestX/bell\\a");
  EXPECT_TRUE(d.run);
  // Top-level names are the catalogue's own and are not rewritten.
  EXPECT_EQ(bell->FullName("", "Test X").name, "Test X");
}

// Whole reports: the program's output and exit status against a golden file.
using runner::testutil::Outcome;

Outcome RunProgram(const std::string& program, const std::string& args) {
  return runner::testutil::Shell(program + " " + args + " 2>&1");
}

// Masks what varies between runs and machines: elapsed times, the program's
// path and the processor count in the usage text.
std::string Mask(std::string text, const std::string& program, const std::string& shown) {
  text = std::regex_replace(text, std::regex(R"(\(\d+\.\d\ds\))"), "(X.XXs)");
  for (std::size_t at; (at = text.find(program)) != std::string::npos;) text.replace(at, program.size(), shown);
  text = std::regex_replace(text, std::regex(R"(in parallel \(default \d+\))"), "in parallel (default N)");
  return text;
}

struct GoldenCase {
  const char* golden;  // file name in testdata/
  bool names;          // run names_selftest, else runner_selftest
  std::string args;    // shell words; printf spells bytes the shell cannot
};

std::vector<GoldenCase> GoldenCases() {
  const std::string nest = std::string(1000, '(') + "a" + std::string(1000, ')');
  return {
      {"list_empty.golden", false, "-test.list= -test.run Passes -test.v"},
      {"bad_alternation.golden", false, "-test.run 'x|a('"},
      {"bad_skip_alternation.golden", false, "-test.skip 'x|y/b('"},
      {"bad_any_byte.golden", false, "-test.run '\\C'"},
      {"bad_list_any_byte.golden", false, "-test.list '\\C'"},
      {"bad_nesting.golden", false, "-test.run '" + nest + "'"},
      {"go_integers.golden", false, "-test.v -test.run Passes -test.count 0x_1 -test.shuffle +5 -test.parallel 3000000000"},
      {"bad_count_underscore.golden", false, "-test.count 1__0"},
      {"bad_parallel_range.golden", false, "-test.parallel 9223372036854775808"},
      {"bad_shuffle_range.golden", false, "-test.shuffle +99999999999999999999"},
      {"timeout_subnanosecond.golden", false, "-test.run Passes -test.timeout 0.5ns"},
      {"timeout_largest.golden", false, "-test.run Passes -test.timeout 2562047h47m16.854775807s"},
      {"bad_timeout_overflow.golden", false, "-test.timeout 2562047h47m16.854775808s"},
      {"go_test_flags.golden", false, "-test.paniconexit0 -test.v=true -test.run Passes"},
      {"names_verbose.golden", true, "-test.v"},
      {"names_run_tab.golden", true, "-test.v -test.run \"$(printf 'Names/tab\\there')\""},
      {"names_run_nbsp.golden", true, "-test.v -test.run \"$(printf 'Names/nbsp\\302\\240x')\""},
      {"names_run_bad_byte.golden", true, "-test.v -test.run \"$(printf 'Names/bad\\377byte')\""},
      {"names_run_escaped.golden", true, "-test.v -test.run 'Names/(bell\\\\a|zero\\\\u200b)'"},
  };
}

TEST(FlagsGolden, ReportsAndExitStatus) {
  const bool update = std::getenv("UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(std::string(c.golden) + ": " + c.args.substr(0, 80));
    const std::string program = c.names ? NAMES_SELFTEST_PATH : SELFTEST_PATH;
    const Outcome outcome = RunProgram(program, c.args);
    const std::string got = "exit " + std::to_string(outcome.status) + "\n" +
                            Mask(outcome.output, program, c.names ? "names_selftest" : "runner_selftest");
    const std::string path = std::string(TESTDATA_DIR) + "/" + c.golden;
    if (update) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
}

}  // namespace
}  // namespace runner::internal
