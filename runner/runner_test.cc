// The runner checked end to end: runner_selftest (a catalogue of passing,
// failing, logging, nested, parallel and throwing scenarios) is run with one
// command line per case, and its report and exit status are compared with a
// golden file in testdata/. Elapsed times are masked. Set UPDATE_GOLDEN=1 to
// rewrite the golden files after an intended change, then review the diff.
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runner/shell_test_util.h"

#include "base/format.h"
#include "runner/internal.h"

namespace runner::internal {
namespace {

using runner::testutil::Outcome;

Outcome RunProgram(const std::string& program, const std::string& args) {
  return runner::testutil::Shell(program + " " + args + " 2>&1");
}
Outcome RunSelftest(const std::string& args) { return RunProgram(SELFTEST_PATH, args); }

// Masks what varies between runs and machines: elapsed times, the program's
// path and the processor count in the usage text.
std::string Mask(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\(\d+\.\d\ds\))"), "(X.XXs)");
  text = std::regex_replace(text, std::regex(std::string(SELFTEST_PATH)), "runner_selftest");
  text = std::regex_replace(text, std::regex(std::string(MISUSE_PATH)), "runner_misuse");
  text = std::regex_replace(text, std::regex(R"(in parallel \(default \d+\))"), "in parallel (default N)");
  return text;
}

struct Case {
  const char* golden;  // file name in testdata/
  const char* args;
  const char* program = SELFTEST_PATH;
};

// Parallel children run one at a time (-test.parallel 1) wherever their
// report order shows, so the golden output is fixed.
const Case kCases[] = {
    {"verbose.golden", "-test.v -test.parallel 1 -test.skip 'Slow|Overlap'"},
    {"quiet.golden", "-test.parallel 1 -test.skip 'Slow|Overlap'"},
    {"run_levels.golden", "-test.v -test.run TestSubScenarios/b/deep"},
    {"run_alternation.golden", "-test.v -test.run 'Passes|Helper'"},
    {"run_levels_alternation.golden", "-test.v -test.parallel 1 -test.run 'TestSubScenarios/a$|TestParallel/t'"},
    {"skip.golden", "-test.v -test.skip 'Fatal|Sub|Parallel|Throws|Slow|Helper|Overlap'"},
    {"skip_sub.golden", "-test.v -test.run TestSubScenarios -test.skip TestSubScenarios/b"},
    {"list.golden", "-test.list Fatal"},
    {"top_level_parallel.golden", "-test.v -test.run 'TopLevel|Passes|Helper'"},
    {"count.golden", "-test.v -test.count 2 -test.run 'Passes|Plain'"},
    {"failfast.golden", "-test.failfast -test.skip 'Slow|Overlap'"},
    {"shuffle.golden", "-test.shuffle 7 -test.parallel 1 -test.skip 'Slow|Overlap'"},
    {"timeout.golden", "-test.v -test.run 'Passes|Slow' -test.timeout 300ms"},
    {"no_match.golden", "-test.run NoSuchScenario"},
    {"flag_forms.golden", "--test.run=Passes --test.v -test.count=1 -test.parallel 2"},
    {"help.golden", "-h"},
    {"bad_unknown_flag.golden", "-test.bogus"},
    {"bad_count.golden", "-test.count x"},
    {"bad_missing_value.golden", "-test.run"},
    {"bad_bool.golden", "-test.v=maybe"},
    {"bad_parallel.golden", "-test.parallel 0"},
    {"bad_shuffle.golden", "-test.shuffle sometimes"},
    {"bad_timeout.golden", "-test.timeout 5x"},
    {"bad_pattern.golden", "-test.run 'a('"},
    {"bad_skip_pattern.golden", "-test.skip 'x/[z-a]'"},
    // Misuse of the handle: nothing crashes, no line is lost, and the
    // verdict is printed in quiet mode too.
    {"misuse_verbose.golden", "-test.v -test.parallel 1 -test.skip Many", MISUSE_PATH},
    {"misuse_quiet.golden", "-test.parallel 2", MISUSE_PATH},
    {"misuse_helpers.golden", "-test.run Helper", MISUSE_PATH},
};

TEST(RunnerGolden, ReportsAndExitStatus) {
  const bool update = std::getenv("UPDATE_GOLDEN") != nullptr;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.golden) + ": " + c.args);
    Outcome outcome = RunProgram(c.program, c.args);
    const std::string got = "exit " + std::to_string(outcome.status) + "\n" + Mask(outcome.output);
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

// Parallel children really run at the same time, and -test.parallel bounds
// how many: TestOverlap's three children wait for each other.
TEST(RunnerGolden, ParallelChildrenRunConcurrentlyUpToTheLimit) {
  for (int round = 0; round < 10; ++round) {
    Outcome outcome = RunSelftest("-test.run TestOverlap -test.parallel 3");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
  }
  Outcome limited = RunSelftest("-test.run TestOverlap -test.parallel 2");
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.output.find("of 3 running at once"), std::string::npos) << limited.output;
}

// A failing parallel child fails its parent and nothing else, whatever the
// interleaving.
TEST(RunnerGolden, FailingParallelChildUnderFullConcurrency) {
  for (int round = 0; round < 10; ++round) {
    Outcome outcome = RunSelftest("-test.run 'TestParallel|TestPasses' -test.parallel 3 -test.v");
    ASSERT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("--- FAIL: TestParallel/two"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("--- PASS: TestParallel/one"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("--- FAIL: TestParallel ("), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("--- PASS: TestPasses"), std::string::npos) << outcome.output;
  }
}

// Go's default for -test.parallel is GOMAXPROCS: the CPUs the process may
// run on, which taskset narrows.
TEST(RunnerDefaults, ParallelIsTheCpusTheProcessMayUse) {
  if (RunProgram("taskset -c 0", "true").status != 0) GTEST_SKIP() << "no taskset";
  Outcome pinned = RunProgram("taskset -c 0 " + std::string(SELFTEST_PATH), "-h");
  EXPECT_NE(pinned.output.find("in parallel (default 1)"), std::string::npos) << pinned.output;
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  Outcome free = RunSelftest("-h");
  EXPECT_NE(free.output.find(base::Sprintf("in parallel (default %d)", CPU_COUNT(&set))), std::string::npos)
      << free.output;
  EXPECT_EQ(DefaultParallel(), CPU_COUNT(&set));
}

// Thousands of parallel sub-scenarios (hundreds under ThreadSanitizer),
// nested, under every -test.parallel:
// each run must pass or fail exactly as the catalogue says, whatever the
// interleaving.
TEST(RunnerGolden, ManyParallelSubScenarios) {
  for (const char* parallel : {"1", "2", "64"}) {
    SCOPED_TRACE(parallel);
    Outcome outcome = RunProgram(MISUSE_PATH, std::string("-test.run Many -test.parallel ") + parallel);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(Mask(outcome.output),
              "--- FAIL: TestManyParallel (X.XXs)\n"
              "    --- FAIL: TestManyParallel/last (X.XXs)\n"
              "        --- FAIL: TestManyParallel/last/y (X.XXs)\n"
              "            misuse_main.cc:149: the last leaf fails\n"
              "FAIL\n");
  }
}

TEST(Duration, ParseAndFormatLikeGo) {
  struct Row {
    const char* text;
    std::int64_t ns;
    const char* formatted;
  };
  const Row rows[] = {
      {"0", 0, "0s"},
      {"300ms", 300000000, "300ms"},
      {"1.5s", 1500000000, "1.5s"},
      {"2m", 120000000000, "2m0s"},
      {"1h30m", 5400000000000, "1h30m0s"},
      {"10us", 10000, "10\xc2\xb5s"},
      {"7ns", 7, "7ns"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_EQ(ParseDuration(row.text), row.ns);
    EXPECT_EQ(FormatDuration(row.ns), row.formatted);
  }
  for (const char* bad : {"", "5", "5x", "s", "1..5s", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).has_value());
  }
}

TEST(Matcher, LevelsAlternationSkipAndUniqueNames) {
  std::string error;
  auto m = Matcher::New("TestA/x|TestB", "TestB/slow", &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_TRUE(m->FullName("", "TestA").run);        // partial: may select children
  EXPECT_TRUE(m->FullName("TestA", "x1").run);      // unanchored search per level
  EXPECT_FALSE(m->FullName("TestA", "y").run);
  EXPECT_TRUE(m->FullName("TestB", "anything").run);
  EXPECT_FALSE(m->FullName("TestB", "slow").run);
  EXPECT_FALSE(m->FullName("", "TestC").run);
  // Repeated and blank names, as Go makes them unique.
  EXPECT_EQ(m->FullName("TestB", "dup").name, "TestB/dup");
  EXPECT_EQ(m->FullName("TestB", "dup").name, "TestB/dup#01");
  EXPECT_EQ(m->FullName("TestB", "two words").name, "TestB/two_words");
  // A "/" or "|" inside brackets or parentheses does not split the pattern.
  auto grouped = Matcher::New("Test(A|B)/[/|]", "", &error);
  ASSERT_NE(grouped, nullptr) << error;
  EXPECT_TRUE(grouped->FullName("TestB", "|").run);
  EXPECT_FALSE(grouped->FullName("TestB", "x").run);
}

}  // namespace
}  // namespace runner::internal
