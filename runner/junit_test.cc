// JUnit reports checked by a real XML reader: xmllint validates each one
// against testdata/junit/junit.xsd and reads counts and texts back with
// XPath, so a report that only looks right as a string fails here.
#include "runner/junit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runner/shell_test_util.h"

namespace runner {
namespace {

const std::string kSchema = std::string(TESTDATA_DIR) + "/junit/junit.xsd";

using runner::testutil::Outcome;
using runner::testutil::ReadFile;

Outcome Shell(const std::string& command) { return runner::testutil::Shell(command + " 2>&1"); }

// A report written to a file of its own, read back through xmllint.
class Document {
 public:
  explicit Document(const std::string& xml) {
    char name[] = "/tmp/junit_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << xml;
  }
  ~Document() { std::remove(path_.c_str()); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Outcome Validate() const { return Shell("xmllint --noout --schema " + kSchema + " " + path_); }
  std::string XPath(const std::string& expr) const {
    Outcome o = Shell("xmllint --xpath \"" + expr + "\" " + path_);
    EXPECT_EQ(o.status, 0) << expr << ": " << o.output;
    if (!o.output.empty() && o.output.back() == '\n') o.output.pop_back();  // xmllint's own line end
    return o.output;
  }

 private:
  std::string path_;
};

// The JUnit report of a verbose run, by way of its events.
std::string FromReport(const std::string& report, bool exit_ok) {
  JUnitReport junit("runner_selftest");
  ConverterOptions options;
  options.package = "runner_selftest";
  options.utc = true;
  options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1765000000)); };
  Converter c(options, [&](const Event& e) { junit.Add(e); });
  c.Write(report);
  // As go test ends a program's output.
  c.Write(exit_ok ? "ok  \trunner_selftest\t0.010s\n" : "FAIL\trunner_selftest\t0.010s\n");
  c.Exited(exit_ok);
  c.Close();
  return junit.XML();
}

TEST(JUnit, SelftestRunValidatesAndCountsEveryScenario) {
  const Document doc(FromReport(ReadFile(std::string(TESTDATA_DIR) + "/test2json/selftest_marked.txt"), false));
  Outcome valid = doc.Validate();
  ASSERT_EQ(valid.status, 0) << valid.output;

  // 10 scenarios and 7 sub-scenarios; 10 of them failed (parents of failed
  // children included), one skipped.
  EXPECT_EQ(doc.XPath("count(//testcase)"), "17");
  EXPECT_EQ(doc.XPath("string(/testsuites/testsuite/@tests)"), "17");
  EXPECT_EQ(doc.XPath("count(//testcase[failure])"), "10");
  EXPECT_EQ(doc.XPath("string(/testsuites/@failures)"), "10");
  EXPECT_EQ(doc.XPath("string(/testsuites/testsuite/@skipped)"), "1");
  EXPECT_EQ(doc.XPath("string(/testsuites/testsuite/@errors)"), "0");
  EXPECT_EQ(doc.XPath("string(/testsuites/testsuite/@timestamp)"), "2025-12-06T05:46:40");
  EXPECT_EQ(doc.XPath("string(//testcase[@name='TestParallel/three']/@time)"), "1.250");
  EXPECT_EQ(doc.XPath("string(//testcase[@name='TestSubScenarios/b/deep']/@classname)"), "runner_selftest");
  // A failure carries the scenario's messages; a skip its reason.
  EXPECT_NE(doc.XPath("string(//testcase[@name='TestFatal']/failure)").find("fatal: want 3, got 4"),
            std::string::npos);
  EXPECT_NE(doc.XPath("string(//testcase[@name='TestSkipped']/skipped)").find("not on this platform"),
            std::string::npos);
  EXPECT_EQ(doc.XPath("count(//testcase[@name='TestPasses']/*)"), "0");
  // Sub-scenario messages stay with the sub-scenario.
  EXPECT_EQ(doc.XPath("string(//testcase[@name='TestParallel/two']/failure)"),
            "=== RUN   TestParallel/two\n=== PAUSE TestParallel/two\n=== CONT  TestParallel/two\n"
            "    selftest_main.cc:54: parallel two\n    selftest_main.cc:55: parallel child two failed\n"
            "--- FAIL: TestParallel/two (0.00s)\n");
}

// What a crash or a timeout leaves: a scenario that started and never
// ended, a program that never printed its verdict, bytes XML cannot carry.
TEST(JUnit, UnfinishedScenarioAndUnsafeText) {
  const std::string report =
      "=== RUN   TestA<&\"b\">\n--- PASS: TestA<&\"b\"> (0.50s)\n=== RUN   TestHangs\n"
      "    x.cc:1: bell\a nul\x01 bad\xff end\npanic: test timed out after 1s\n";
  const std::string xml = FromReport(report, false);
  const Document doc(xml);
  Outcome valid = doc.Validate();
  ASSERT_EQ(valid.status, 0) << valid.output << xml;
  EXPECT_EQ(doc.XPath("string(//testcase[1]/@name)"), "TestA<&\"b\">");
  EXPECT_EQ(doc.XPath("count(//testcase[1]/*)"), "0");
  EXPECT_EQ(doc.XPath("string(//testcase[2]/@name)"), "TestHangs");
  EXPECT_EQ(doc.XPath("string(//testcase[2]/error/@message)"), "did not finish: the program ended first");
  EXPECT_EQ(doc.XPath("string(/testsuites/@errors)"), "1");
  EXPECT_EQ(doc.XPath("string(/testsuites/@tests)"), "2");
  EXPECT_NE(xml.find("bell\xef\xbf\xbd nul\xef\xbf\xbd bad\xef\xbf\xbd end"), std::string::npos) << xml;
}

// A program that fails before any scenario runs (here: a bad flag) is one
// error, with what it printed.
TEST(JUnit, ProgramFailureOutsideScenarios) {
  const std::string xml = FromReport("flag provided but not defined: -test.bogus\n", false);
  const Document doc(xml);
  ASSERT_EQ(doc.Validate().status, 0) << xml;
  EXPECT_EQ(doc.XPath("string(//testcase/@name)"), "runner_selftest");
  EXPECT_EQ(doc.XPath("string(//testcase/error)"),
            "flag provided but not defined: -test.bogus\nFAIL\trunner_selftest\t0.010s\n");
  EXPECT_EQ(doc.XPath("string(/testsuites/@errors)"), "1");

  // A passing run with nothing selected is an empty, valid suite.
  const Document empty(FromReport("testing: warning: no tests to run\nPASS\n", true));
  ASSERT_EQ(empty.Validate().status, 0);
  EXPECT_EQ(empty.XPath("string(/testsuites/@tests)"), "0");
  EXPECT_EQ(empty.XPath("string(//system-out)"),
            "testing: warning: no tests to run\nPASS\nok  \trunner_selftest\t0.010s\n");
}

// -test.count 2 runs every scenario twice: two cases, each with its own
// verdict and output.
TEST(JUnit, RepeatedRunsAreCasesOfTheirOwn) {
  const std::string report =
      "=== RUN   TestA\n    x.cc:1: first\n--- FAIL: TestA (0.00s)\n"
      "=== RUN   TestA\n--- PASS: TestA (0.25s)\nFAIL\n";
  const Document doc(FromReport(report, false));
  ASSERT_EQ(doc.Validate().status, 0);
  EXPECT_EQ(doc.XPath("count(//testcase[@name='TestA'])"), "2");
  EXPECT_EQ(doc.XPath("string(//testcase[1]/failure)"),
            "=== RUN   TestA\n    x.cc:1: first\n--- FAIL: TestA (0.00s)\n");
  EXPECT_EQ(doc.XPath("count(//testcase[2]/*)"), "0");
  EXPECT_EQ(doc.XPath("string(//testcase[2]/@time)"), "0.250");
}

TEST(JUnit, EscapeXML) {
  EXPECT_EQ(EscapeXML("a<b>&\"c\"\n\t\r", false), "a&lt;b&gt;&amp;\"c\"\n\t&#xD;");
  EXPECT_EQ(EscapeXML("a<b>&\"c\"\n\t\r", true), "a&lt;b&gt;&amp;&#34;c&#34;&#xA;&#x9;&#xD;");
  // U+FFFE is no XML character; a surrogate's three bytes are three
  // invalid bytes, as Go's UTF-8 decoder counts them.
  const std::string kBad = "\xef\xbf\xbd";
  EXPECT_EQ(EscapeXML("\xc3\xa9\xef\xbf\xbe\xed\xa0\x80", false), "\xc3\xa9" + kBad + kBad + kBad + kBad);
}

}  // namespace
}  // namespace runner
