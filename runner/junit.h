// JUnit XML from test events, in the form that CI systems, Bazel's
// XML_OUTPUT_FILE readers and gotestsum's consumers read: one <testsuite>
// named after the program inside <testsuites>, one <testcase> per scenario
// and per sub-scenario in the order they started (one per run of it, under
// -test.count).
//
//   <testcase classname="PROGRAM" name="TestX/sub" time="0.010">
//     <failure message="Failed">its output</failure>  when it failed
//     <skipped message="Skipped">its output</skipped> when it was skipped
//     <error message="...">its output</error>         when it never finished
//   </testcase>
//
// When the program failed although no scenario did (a bad command line, a
// crash, a timeout), a <testcase> named after the program carries an <error>
// with the program's own output, so the failure is never lost. The output no
// scenario owns goes to the suite's <system-out>.
//
// Invariants:
//   (1) tests = the number of <testcase>s; failures, errors and skipped
//       count the <testcase>s holding that element; a <testcase> holds at
//       most one of them.
//   (2) The document is well-formed XML 1.0 whatever bytes the output had:
//       characters XML cannot carry (control characters, invalid UTF-8)
//       become U+FFFD.
//
// Threads: single-threaded.
#ifndef RUNNER_JUNIT_H_
#define RUNNER_JUNIT_H_

#include <cstddef>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/test2json.h"

namespace runner {

class JUnitReport {
 public:
  // `suite`: the program's name, used as suite name and test class name.
  explicit JUnitReport(std::string suite) : suite_(std::move(suite)) {}

  // Takes the events of one run in stream order.
  void Add(const Event& event);

  // The complete document, with an XML declaration and a final newline.
  std::string XML() const;

 private:
  struct Case {
    std::string name;
    std::string output;
    std::string result;  // "pass", "fail", "skip"; "" while it has not finished
    double elapsed_s = 0;
  };

  std::string suite_;
  std::string timestamp_;      // from the first event, to the second
  std::vector<Case> cases_;    // in the order they started
  std::unordered_map<std::string, std::size_t> index_;  // name -> position of its latest run in cases_
  std::string output_;         // output that belongs to no scenario
  std::string result_;         // the program's: "pass", "fail", "skip" or ""
  double elapsed_s_ = 0;

  Case& CaseNamed(const std::string& name);
};

// Text as XML character data (`attribute`: also fit for a quoted attribute).
std::string EscapeXML(std::string_view text, bool attribute);

}  // namespace runner

#endif  // RUNNER_JUNIT_H_
