// The converter checked against test2json's rules, case by case (expected
// events derived by hand from current Go's converter), and end to end on a
// recorded report of runner_selftest (testdata/test2json/): with and
// without the ^V framing marker, whole and fed in small chunks.
#include "runner/test2json.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/shell_test_util.h"

namespace runner {
namespace {

using runner::testutil::ReadFile;
using std::chrono::system_clock;

// A clock that moves 1.5 ms per reading from a fixed instant, so times and
// the final Elapsed are the same on every run.
struct SteppingClock {
  system_clock::time_point t = system_clock::time_point(std::chrono::seconds(1765000000));
  system_clock::time_point operator()() { return t += std::chrono::microseconds(1500); }
};

std::string Convert(std::string_view input, bool timestamps, std::size_t chunk = 0, int exit_ok = -1) {
  std::string out;
  ConverterOptions options;
  options.package = "pkg";
  options.timestamps = timestamps;
  options.utc = true;
  options.now = SteppingClock();
  Converter c(options, [&](const Event& e) { out += EncodeEvent(e) + "\n"; });
  if (chunk == 0) chunk = input.size() + 1;
  for (std::size_t i = 0; i < input.size(); i += chunk) c.Write(input.substr(i, chunk));
  if (exit_ok >= 0) c.Exited(exit_ok == 1);
  c.Close();
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string want;  // events without timestamps, one per line
};

const Case kCases[] = {
    {"name_line_only_reattributes",
     "=== RUN   TestA\n=== RUN   TestA/sub\n=== NAME  TestA\n    x.cc:1: parent log\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"run","Package":"pkg","Test":"TestA"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"=== RUN   TestA\n"}
{"Action":"run","Package":"pkg","Test":"TestA/sub"}
{"Action":"output","Package":"pkg","Test":"TestA/sub","Output":"=== RUN   TestA/sub\n"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"    x.cc:1: parent log\n"}
)"},
    {"pause_output_before_event_cont_after",
     "=== PAUSE TestP/one\n=== CONT  TestP/one\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"output","Package":"pkg","Test":"TestP/one","Output":"=== PAUSE TestP/one\n"}
{"Action":"pause","Package":"pkg","Test":"TestP/one"}
{"Action":"cont","Package":"pkg","Test":"TestP/one"}
{"Action":"output","Package":"pkg","Test":"TestP/one","Output":"=== CONT  TestP/one\n"}
)"},
    {"nested_results_innermost_first_and_indent_attribution",
     "--- FAIL: TestA (0.01s)\n    --- PASS: TestA/a (0.00s)\n    --- FAIL: TestA/b (0.00s)\n"
     "        --- FAIL: TestA/b/deep (0.00s)\n            x.cc:3: deep failure\n    x.cc:9: TestA's own line\nFAIL\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"--- FAIL: TestA (0.01s)\n"}
{"Action":"output","Package":"pkg","Test":"TestA/a","Output":"    --- PASS: TestA/a (0.00s)\n"}
{"Action":"pass","Package":"pkg","Test":"TestA/a"}
{"Action":"output","Package":"pkg","Test":"TestA/b","Output":"    --- FAIL: TestA/b (0.00s)\n"}
{"Action":"output","Package":"pkg","Test":"TestA/b/deep","Output":"        --- FAIL: TestA/b/deep (0.00s)\n"}
{"Action":"output","Package":"pkg","Test":"TestA/b/deep","Output":"            x.cc:3: deep failure\n"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"    x.cc:9: TestA's own line\n"}
{"Action":"fail","Package":"pkg","Test":"TestA/b/deep"}
{"Action":"fail","Package":"pkg","Test":"TestA/b"}
{"Action":"fail","Package":"pkg","Test":"TestA"}
{"Action":"output","Package":"pkg","Output":"FAIL\n"}
{"Action":"fail","Package":"pkg"}
)"},
    {"marker_makes_unmarked_lookalikes_plain_output",
     "\x16=== RUN   TestA\n--- FAIL: TestFake (0.00s)\n=== RUN   TestFake\n\x16--- PASS: TestA (0.00s)\n\x16PASS\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"run","Package":"pkg","Test":"TestA"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"=== RUN   TestA\n"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"--- FAIL: TestFake (0.00s)\n"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"=== RUN   TestFake\n"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"--- PASS: TestA (0.00s)\n"}
{"Action":"pass","Package":"pkg","Test":"TestA"}
{"Action":"output","Package":"pkg","Output":"PASS\n"}
{"Action":"pass","Package":"pkg"}
)"},
    {"marker_mid_line_ends_the_partial_line",
     "\x16=== RUN   TestA\nno newline\x16--- PASS: TestA (0.00s)\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"run","Package":"pkg","Test":"TestA"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"=== RUN   TestA\n"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"no newline"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"--- PASS: TestA (0.00s)\n"}
)"},
    {"marked_results_are_never_held_under_another",
     "\x16=== RUN   TestA\n\x16=== RUN   TestA/b\n\x16    --- PASS: TestA/b (0.00s)\n\x16--- PASS: TestA (0.00s)\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"run","Package":"pkg","Test":"TestA"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"=== RUN   TestA\n"}
{"Action":"run","Package":"pkg","Test":"TestA/b"}
{"Action":"output","Package":"pkg","Test":"TestA/b","Output":"=== RUN   TestA/b\n"}
{"Action":"output","Package":"pkg","Test":"TestA/b","Output":"    --- PASS: TestA/b (0.00s)\n"}
{"Action":"pass","Package":"pkg","Test":"TestA/b"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"--- PASS: TestA (0.00s)\n"}
)"},
    {"skip_and_unfinished_program",
     "=== RUN   TestS\n    x.cc:2: not here\n--- SKIP: TestS (0.00s)\n=== RUN   TestLast\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"run","Package":"pkg","Test":"TestS"}
{"Action":"output","Package":"pkg","Test":"TestS","Output":"=== RUN   TestS\n"}
{"Action":"output","Package":"pkg","Test":"TestS","Output":"    x.cc:2: not here\n"}
{"Action":"output","Package":"pkg","Test":"TestS","Output":"--- SKIP: TestS (0.00s)\n"}
{"Action":"skip","Package":"pkg","Test":"TestS"}
{"Action":"run","Package":"pkg","Test":"TestLast"}
{"Action":"output","Package":"pkg","Test":"TestLast","Output":"=== RUN   TestLast\n"}
)"},
    {"json_escapes_as_go",
     "<a&b> \"q\" \\ \x01\b\f\t\r\x7f \xff \xe2\x80\xa8 \xc3\xa9\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"output","Package":"pkg","Output":"\u003ca\u0026b\u003e \"q\" \\ \u0001\b\f\t\r)"
     "\x7f"
     R"( \ufffd \u2028 )"
     "\xc3\xa9"
     R"(\n"}
)"},
    {"empty_name_line_keeps_its_meaning",
     "=== RUN   TestA\n=== NAME\nafter\n",
     R"({"Action":"start","Package":"pkg"}
{"Action":"run","Package":"pkg","Test":"TestA"}
{"Action":"output","Package":"pkg","Test":"TestA","Output":"=== RUN   TestA\n"}
{"Action":"output","Package":"pkg","Output":"after\n"}
)"},
};

TEST(Converter, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.input, false), c.want);
    // Chunks of any size give the same events.
    for (std::size_t chunk : {1, 3, 7}) EXPECT_EQ(Convert(c.input, false, chunk), c.want) << "chunk " << chunk;
  }
}

// Wherever the input is cut in two, the events are those of the whole: a
// benchmark name is passed on as soon as its tab has arrived, so a whole
// line must give the same two pieces as one cut after the tab.
TEST(Converter, EventsDoNotDependOnWhereTheInputIsCut) {
  const std::pair<const char*, std::string> kInputs[] = {
      {"benchmark_with_figures", "BenchmarkA-8   \t  1000\t  12 ns/op\nPASS\n"},
      // Found by the fuzz target (testdata/test2json/benchmark_name_cut):
      // a name that is not ASCII, control bytes, no verdict.
      {"odd_benchmark_name", std::string("Benchmark\xf0\x1d\t\a\n\n\0", 16)},
      {"benchmark_name_then_marked_line", "\x16=== RUN   TestA\nBenchmarkB\t\x16--- PASS: TestA (0.00s)\n"},
      {"tab_after_line_end_is_no_benchmark", "Benchmark\nx\ty\n"},
      {"lower_case_after_the_prefix_is_no_benchmark", "Benchmarks\tare here\n"},
  };
  for (const auto& [name, input] : kInputs) {
    SCOPED_TRACE(name);
    const std::string whole = Convert(input, false, 0, 0);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      std::string out;
      ConverterOptions options;
      options.package = "pkg";
      options.timestamps = false;
      Converter c(options, [&](const Event& e) { out += EncodeEvent(e) + "\n"; });
      c.Write(std::string_view(input).substr(0, cut));
      c.Write(std::string_view(input).substr(cut));
      c.Exited(false);
      c.Close();
      EXPECT_EQ(out, whole) << "cut at " << cut;
    }
  }
  // The name comes out on its own, its figures after it.
  EXPECT_EQ(Convert("BenchmarkA-8   \t  1000\t  12 ns/op\n", false),
            R"({"Action":"start","Package":"pkg"}
{"Action":"output","Package":"pkg","Output":"BenchmarkA-8   \t"}
{"Action":"output","Package":"pkg","Output":"  1000\t  12 ns/op\n"}
)");
}

TEST(Converter, ExitStatusDecidesTheProgramResult) {
  const std::string report = "=== RUN   TestA\n--- PASS: TestA (0.00s)\nPASS\n";
  auto last = [](const std::string& events) {
    std::size_t end = events.rfind('\n');
    return events.substr(events.rfind('\n', end - 1) + 1);
  };
  EXPECT_EQ(last(Convert(report, false, 0, 1)), "{\"Action\":\"pass\",\"Package\":\"pkg\"}\n");
  // A crash after PASS (or a killed process) still fails the program.
  EXPECT_EQ(last(Convert(report, false, 0, 0)), "{\"Action\":\"fail\",\"Package\":\"pkg\"}\n");
  // Output that never says PASS or FAIL: the exit status alone decides, and
  // (as in test2json) the event is credited to whoever printed last.
  EXPECT_EQ(last(Convert("=== RUN   TestA\n", false, 0, 1)),
            "{\"Action\":\"pass\",\"Package\":\"pkg\",\"Test\":\"TestA\"}\n");
  // No verdict line and no exit status: no program event at all.
  EXPECT_EQ(Convert("", false), "{\"Action\":\"start\",\"Package\":\"pkg\"}\n");
}

TEST(Converter, TimestampsAndElapsed) {
  EXPECT_EQ(Convert("--- PASS: TestA (1.25s)\nPASS\n", true),
            R"({"Time":"2025-12-06T05:46:40.003Z","Action":"start","Package":"pkg"}
{"Time":"2025-12-06T05:46:40.0045Z","Action":"output","Package":"pkg","Test":"TestA","Output":"--- PASS: TestA (1.25s)\n"}
{"Time":"2025-12-06T05:46:40.006Z","Action":"pass","Package":"pkg","Test":"TestA","Elapsed":1.25}
{"Time":"2025-12-06T05:46:40.0075Z","Action":"output","Package":"pkg","Output":"PASS\n"}
{"Time":"2025-12-06T05:46:40.0105Z","Action":"pass","Package":"pkg","Elapsed":0.008}
)");
}

TEST(Converter, LongLinesSplitAtUTF8Boundaries) {
  // 1023 ASCII bytes then a two-byte rune: the first event stops before the
  // rune rather than inside it.
  std::string line = std::string(1023, 'x') + "\xc3\xa9" + std::string(10, 'y') + "\n";
  std::vector<std::string> outputs;
  ConverterOptions options;
  options.timestamps = false;
  Converter c(options, [&](const Event& e) {
    if (e.output) outputs.push_back(*e.output);
  });
  c.Write(line);
  c.Close();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], std::string(1023, 'x'));
  EXPECT_EQ(outputs[1], "\xc3\xa9" + std::string(10, 'y') + "\n");
}

TEST(Format, JSONNumbersAsGo) {
  const std::pair<double, const char*> kNumbers[] = {
      {0, "0"}, {0.01, "0.01"}, {1.5, "1.5"}, {12, "12"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"}, {1e21, "1e+21"}, {123456789.125, "123456789.125"},
  };
  for (auto [value, want] : kNumbers) EXPECT_EQ(FormatJSONNumber(value), want);
}

TEST(Format, RFC3339Nano) {
  auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::nanoseconds(ns)); };
  EXPECT_EQ(FormatRFC3339Nano(at(0), 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(at(1765000000123456789), 0), "2025-12-06T05:46:40.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(at(1765000000100000000), 3600), "2025-12-06T06:46:40.1+01:00");
  EXPECT_EQ(FormatRFC3339Nano(at(1765000000000000000), -(7 * 3600 + 30 * 60)), "2025-12-05T22:16:40-07:30");
}

// A whole report of runner_selftest (failures, skips, nested and parallel
// sub-scenarios, a panic) as -test.v=test2json prints it, and the same
// report without markers as plain -test.v prints it, against the events
// test2json makes of each.
TEST(Converter, RecordedReports) {
  for (const char* name : {"selftest_marked", "selftest_plain"}) {
    SCOPED_TRACE(name);
    const std::string dir = std::string(TESTDATA_DIR) + "/test2json/";
    const std::string input = ReadFile(dir + name + ".txt");
    if (std::getenv("UPDATE_GOLDEN") != nullptr) {
      std::ofstream(dir + name + ".jsonl", std::ios::binary) << Convert(input, true, 0, 0);
    }
    const std::string want = ReadFile(dir + name + ".jsonl");
    EXPECT_EQ(Convert(input, true, 0, 0), want);
    EXPECT_EQ(Convert(input, true, 61, 0), want);
  }
}

}  // namespace
}  // namespace runner
