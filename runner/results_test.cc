// Results for other tools, end to end: runner_selftest run with -test.json,
// with a JUnit file (flag or XML_OUTPUT_FILE) and under shard variables, its
// output compared with golden files (times masked) and its JUnit read back
// through xmllint.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/shell_test_util.h"

namespace {

using runner::testutil::Outcome;
using runner::testutil::ReadFile;
using runner::testutil::Shell;

// Runs the selftest catalogue; `env` is a prefix of NAME=value words.
// Standard error joins the output, or goes to `stderr_file` when given.
Outcome Selftest(const std::string& env, const std::string& args, const std::string& stderr_file = "") {
  return Shell(env + " " + SELFTEST_PATH + " " + args + (stderr_file.empty() ? " 2>&1" : " 2>" + stderr_file));
}

// What varies from run to run: clock times, elapsed times, durations.
std::string MaskEvents(std::string text) {
  text = std::regex_replace(text, std::regex(R"("Time":"[^"]*")"), R"("Time":"T")");
  text = std::regex_replace(text, std::regex(R"("Elapsed":[0-9.e+-]+)"), R"("Elapsed":E)");
  text = std::regex_replace(text, std::regex(R"(\(\d+\.\d\ds\))"), "(X.XXs)");
  text = std::regex_replace(text, std::regex(R"(\\t\d+\.\d{3}s)"), R"(\tX.XXXs)");
  return text;
}

// A fresh folder for files a run writes, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/results_test_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    return names;
  }

 private:
  std::string path_;
};

std::string XPath(const std::string& file, const std::string& expr) {
  Outcome o = Shell("xmllint --xpath \"" + expr + "\" " + file + " 2>&1");
  EXPECT_EQ(o.status, 0) << expr << ": " << o.output;
  if (!o.output.empty() && o.output.back() == '\n') o.output.pop_back();
  return o.output;
}

void ExpectValidJUnit(const std::string& file) {
  Outcome valid = Shell("xmllint --noout --schema " + std::string(TESTDATA_DIR) + "/junit/junit.xsd " + file + " 2>&1");
  EXPECT_EQ(valid.status, 0) << valid.output << ReadFile(file);
}

constexpr const char* kWholeRun = "-test.parallel 1 -test.skip 'Slow|Overlap'";

// The event stream of a run with failures, skips, nested and parallel
// sub-scenarios and a panic, as go test -json prints it.
TEST(Results, JSONStreamOfAWholeRun) {
  const std::string golden = std::string(TESTDATA_DIR) + "/events/selftest.jsonl";
  Outcome o = Selftest("", std::string("-test.json ") + kWholeRun);
  EXPECT_EQ(o.status, 1);
  const std::string got = MaskEvents(o.output);
  if (std::getenv("UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, ReadFile(golden));
}

// With an explicit -test.v=false the stream holds only what the quiet
// report says, as go test -json -v=false's does: no run or pass events, the
// failures with their nested results indented as in the report, and the
// program's verdict. A JUnit file still needs every result, so asking for
// one keeps the run verbose.
TEST(Results, QuietJSONStreamShowsOnlyFailuresAndTheVerdict) {
  const struct {
    const char* name;
    const char* args;
    int status;
    const char* want;
  } kRows[] = {
      {"all_pass", "-test.run Passes", 0,
       R"({"Time":"T","Action":"start","Package":"runner_selftest"}
{"Time":"T","Action":"output","Package":"runner_selftest","Output":"PASS\n"}
{"Time":"T","Action":"output","Package":"runner_selftest","Output":"ok  \trunner_selftest\tX.XXXs\n"}
{"Time":"T","Action":"pass","Package":"runner_selftest","Elapsed":E}
)"},
      {"nested_failure", "-test.run 'Passes|SubScenarios'", 1,
       R"({"Time":"T","Action":"start","Package":"runner_selftest"}
{"Time":"T","Action":"output","Package":"runner_selftest","Test":"TestSubScenarios","Output":"--- FAIL: TestSubScenarios (X.XXs)\n"}
{"Time":"T","Action":"output","Package":"runner_selftest","Test":"TestSubScenarios/b","Output":"    --- FAIL: TestSubScenarios/b (X.XXs)\n"}
{"Time":"T","Action":"output","Package":"runner_selftest","Test":"TestSubScenarios/b/deep","Output":"        --- FAIL: TestSubScenarios/b/deep (X.XXs)\n"}
{"Time":"T","Action":"output","Package":"runner_selftest","Test":"TestSubScenarios/b/deep","Output":"            selftest_main.cc:44: deep failure\n"}
{"Time":"T","Action":"output","Package":"runner_selftest","Test":"TestSubScenarios","Output":"    selftest_main.cc:47: a=true b=false\n"}
{"Time":"T","Action":"fail","Package":"runner_selftest","Test":"TestSubScenarios/b/deep","Elapsed":E}
{"Time":"T","Action":"fail","Package":"runner_selftest","Test":"TestSubScenarios/b","Elapsed":E}
{"Time":"T","Action":"fail","Package":"runner_selftest","Test":"TestSubScenarios","Elapsed":E}
{"Time":"T","Action":"output","Package":"runner_selftest","Output":"FAIL\n"}
{"Time":"T","Action":"output","Package":"runner_selftest","Output":"FAIL\trunner_selftest\tX.XXXs\n"}
{"Time":"T","Action":"fail","Package":"runner_selftest","Elapsed":E}
)"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Outcome o = Selftest("", std::string("-test.json -test.v=false ") + row.args);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(MaskEvents(o.output), row.want);
  }
  TempDir dir;
  Outcome with_junit = Selftest("", "-test.json -test.v=false -test.run Passes -test.junit " + dir / "r.xml");
  EXPECT_EQ(with_junit.status, 0);
  EXPECT_NE(with_junit.output.find(R"("Action":"pass","Package":"runner_selftest","Test":"TestPasses")"),
            std::string::npos)
      << with_junit.output;
  EXPECT_EQ(XPath(dir / "r.xml", "count(//testcase[@name='TestPasses'])"), "1");
}

// A timeout cuts a scenario off (2s: TestSlow has started by then even on a
// loaded machine, and sleeps 5s): the stream still ends with the program's
// "fail", not credited to the unfinished scenario, and the JUnit report
// marks that scenario as an error.
TEST(Results, TimeoutEndsTheStreamAndTheReport) {
  TempDir dir;
  Outcome o = Selftest("", "-test.json -test.run 'Passes|Slow' -test.timeout 2s -test.junit " + dir / "r.xml");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.output.find(R"("Test":"TestSlow","Output":"panic: test timed out after 2s\n"})"), std::string::npos)
      << o.output;
  const std::string last = o.output.substr(o.output.rfind('{'));
  EXPECT_EQ(MaskEvents(last), R"({"Time":"T","Action":"fail","Package":"runner_selftest","Elapsed":E})" "\n");
  ExpectValidJUnit(dir / "r.xml");
  EXPECT_EQ(XPath(dir / "r.xml", "string(//testcase[@name='TestSlow']/error/@message)"),
            "did not finish: the program ended first");
  EXPECT_EQ(XPath(dir / "r.xml", "count(//testcase[@name='TestPasses']/*)"), "0");
}

// With only a JUnit file asked for (as Bazel asks, through XML_OUTPUT_FILE),
// the console shows the verbose report exactly, with its exit status, and
// the file is complete, valid, and alone in its folder.
TEST(Results, JUnitFromBazelsVariableKeepsTheVerboseReport) {
  TempDir dir;
  Outcome o = Selftest("XML_OUTPUT_FILE=" + dir / "test.xml", kWholeRun);
  std::string console = "exit " + std::to_string(o.status) + "\n" +
                        std::regex_replace(o.output, std::regex(R"(\(\d+\.\d\ds\))"), "(X.XXs)");
  EXPECT_EQ(console, ReadFile(std::string(TESTDATA_DIR) + "/verbose.golden"));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"test.xml"});
  ExpectValidJUnit(dir / "test.xml");
  EXPECT_EQ(XPath(dir / "test.xml", "string(/testsuites/testsuite/@name)"), "runner_selftest");
  EXPECT_EQ(XPath(dir / "test.xml", "string(/testsuites/@tests)"), "17");
  EXPECT_EQ(XPath(dir / "test.xml", "string(/testsuites/@failures)"), "10");
  EXPECT_EQ(XPath(dir / "test.xml", "string(/testsuites/@skipped)"), "1");
  // The flag wins over the variable.
  Outcome flag = Selftest("XML_OUTPUT_FILE=" + dir / "env.xml", "-test.run Passes -test.junit " + dir / "flag.xml");
  EXPECT_EQ(flag.status, 0) << flag.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "flag.xml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "env.xml"));
}

TEST(Results, UnwritableJUnitFileIsAClearErrorBeforeAnythingRuns) {
  Outcome o = Selftest("", "-test.run Passes -test.junit /nonexistent-dir/r.xml");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.output, "testing: cannot write JUnit report: write /nonexistent-dir/r.xml: No such file or directory\n");
}

// A bad command line under -test.json: what the program says on stderr
// without it arrives as output events, one a line, then the package's
// failure, as go test -json shows a test binary that refused its flags.
TEST(Results, BadCommandLineUnderJsonIsAnEventStream) {
  const struct {
    std::string args;
    std::string plain_args;  // the same mistake without -test.json
  } rows[] = {
      {"-test.json -test.badflag", "-test.badflag"},
      {"-test.badflag -test.json", "-test.badflag"},  // -test.json past the flag parsing stopped at
      {"-test.json -test.count=x", "-test.count=x"},
      {"-test.json -test.parallel=0", "-test.parallel=0"},
  };
  TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    const Outcome plain = Shell(std::string(SELFTEST_PATH) + " " + row.plain_args + " 2>&1 >" + dir / "stdout");
    ASSERT_EQ(plain.status, 2);
    const Outcome json = Selftest("", row.args, dir / "stderr");
    EXPECT_EQ(json.status, 2);
    std::string want = "{\"Time\":\"T\",\"Action\":\"start\",\"Package\":\"runner_selftest\"}\n";
    std::istringstream lines(plain.output);
    for (std::string line; std::getline(lines, line);) {
      std::string quoted;
      for (char c : line + "\n") {
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '\n') quoted += "\\n";
        else if (c == '\t') quoted += "\\t";
        else if (c == '<') quoted += "\\u003c";
        else if (c == '>') quoted += "\\u003e";
        else if (c == '&') quoted += "\\u0026";
        else quoted += c;
      }
      want += "{\"Time\":\"T\",\"Action\":\"output\",\"Package\":\"runner_selftest\",\"Output\":\"" + quoted +
              "\"}\n";
    }
    want += "{\"Time\":\"T\",\"Action\":\"output\",\"Package\":\"runner_selftest\",\"Output\":"
            "\"FAIL\\trunner_selftest\\tX.XXXs\\n\"}\n"
            "{\"Time\":\"T\",\"Action\":\"fail\",\"Package\":\"runner_selftest\",\"Elapsed\":E}\n";
    EXPECT_EQ(MaskEvents(json.output), want);
  }
}

// Standard output that cannot be written: one line on stderr and status 2,
// whatever the scenarios did, plain or under -test.json.
TEST(Results, StandardOutputWriteErrorsEndInStatusTwo) {
  const struct {
    std::string args;
    std::string line;
  } rows[] = {
      {"-test.run Passes", "testing: write standard output: an earlier write failed\n"},
      {"-test.run Fatal", "testing: write standard output: an earlier write failed\n"},
      {"-test.list .", "testing: write standard output: No space left on device\n"},
      {"-test.json -test.run Passes", "testing: write standard output: No space left on device\n"},
      {"-test.json -test.run Fatal", "testing: write standard output: No space left on device\n"},
  };
  // An always-full device of the test's own: a program that replaced its
  // output would replace only this node, never the machine's.
  TempDir dir;
  const std::string full = dir / "full";
  const int fd = ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0 ? ::open(full.c_str(), O_WRONLY) : -1;
  if (fd < 0) GTEST_SKIP() << "cannot make or open a device node here: skipped";
  ::close(fd);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    const Outcome o = Shell(std::string(SELFTEST_PATH) + " " + row.args + " 2>&1 >" + full);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.output, row.line);
  }
}

// The top-level scenarios each shard ran, from the verbose report.
std::vector<std::string> TopLevel(const std::string& report) {
  std::vector<std::string> names;
  std::regex line(R"((^|\n)--- (PASS|FAIL|SKIP): (\S+))");
  for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it) names.push_back((*it)[3]);
  return names;
}

TEST(Sharding, ShardsSplitTheSelectionAsGoogleTestCounts) {
  struct Row {
    const char* name;
    const char* env_pattern;  // %d: the index
    const char* args;
    std::vector<std::vector<std::string>> want;  // per shard
  };
  const Row rows[] = {
      {"gtest_three_shards", "GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=%d", "-test.skip 'Slow|Overlap|Parallel'",
       {{"TestPasses", "TestNonFatal", "TestThrows"},
        {"TestFatal", "TestHelper", "TestSkipped"},
        {"TestPlainFatal", "TestSubScenarios"}}},
      // Counted among what -test.run keeps, not in catalogue positions.
      {"bazel_after_selection", "TEST_TOTAL_SHARDS=2 TEST_SHARD_INDEX=%d",
       "-test.run 'TestFatal|TestHelper|TestThrows'",
       {{"TestFatal", "TestThrows"}, {"TestHelper"}}},
      // Bazel's variables win over GoogleTest's.
      {"bazel_first", "GTEST_TOTAL_SHARDS=1 GTEST_SHARD_INDEX=0 TEST_TOTAL_SHARDS=2 TEST_SHARD_INDEX=%d",
       "-test.run 'TestFatal|TestHelper|TestThrows'", {{"TestFatal", "TestThrows"}, {"TestHelper"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (std::size_t i = 0; i < row.want.size(); ++i) {
      char env[200];
      std::snprintf(env, sizeof env, row.env_pattern, static_cast<int>(i));
      Outcome o = Selftest(env, std::string("-test.v ") + row.args);
      EXPECT_EQ(TopLevel(o.output), row.want[i]) << env << "\n" << o.output;
    }
  }
}

TEST(Sharding, StatusFileTouchedAndBadVariablesRejected) {
  TempDir dir;
  Outcome o = Selftest("TEST_TOTAL_SHARDS=2 TEST_SHARD_INDEX=1 TEST_SHARD_STATUS_FILE=" + dir / "shard",
                       "-test.run Passes");
  EXPECT_EQ(o.status, 0) << o.output;  // TestPasses is shard 0's: shard 1 runs nothing, and passes
  EXPECT_NE(o.output.find("no tests to run"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "shard"));

  struct Bad {
    const char* env;
    const char* message;
  };
  const Bad bad[] = {
      {"GTEST_TOTAL_SHARDS=3", "testing: invalid sharding: GTEST_TOTAL_SHARDS is set but GTEST_SHARD_INDEX is not\n"},
      {"TEST_TOTAL_SHARDS=3 TEST_SHARD_INDEX=3",
       "testing: invalid sharding: shard index 3 out of range for 3 shards (TEST_SHARD_INDEX)\n"},
      {"GTEST_TOTAL_SHARDS=two GTEST_SHARD_INDEX=0",
       "testing: invalid sharding: invalid GTEST_TOTAL_SHARDS \"two\": want an integer from 0 to 9223372036854775807\n"},
      {"TEST_TOTAL_SHARDS=2 TEST_SHARD_INDEX=0 TEST_SHARD_STATUS_FILE=/nonexistent-dir/s",
       "testing: sharding: touch /nonexistent-dir/s: No such file or directory\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.env);
    Outcome r = Selftest(b.env, "-test.run Passes");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, b.message);
  }
}

}  // namespace
