// Results for other tools: what runner::Main adds around a run when asked
// for the JSON event stream (-test.json) or a JUnit XML file (-test.junit
// FILE or $XML_OUTPUT_FILE, as Bazel sets it). Sharding (Bazel's and
// GoogleTest's variables) narrows the catalogue in runner.cc.
//
// Events are made the way `go test -json` makes them: the scenarios run in a
// child process with -test.v=test2json (plain -test.v when only JUnit is
// asked for, so the console shows the report users know), and this process
// converts the child's stdout and stderr, in the order written, into
// events. So a crash,
// an abort or a timeout of the run still ends the stream with a "fail" event
// and still writes the JUnit file, with the scenario that never finished
// marked as an error.
//
// Invariants:
//   (1) The JUnit file is written as every output file is (base/file.h):
//       checked before the run, replaced whole or not at all, written
//       through when it is a special file; a reader sees the old report or
//       the whole new one, never a part.
//
// Threads: RunWithResults forks, so it REQUIRES that the calling process has
// no other threads yet (runner::Main calls it before running anything).
#ifndef RUNNER_RESULTS_H_
#define RUNNER_RESULTS_H_

#include <functional>
#include <string>
#include <vector>

#include "base/shard.h"
#include "runner/internal.h"

namespace runner::internal {

struct ResultsRequest {
  bool json = false;       // print the event stream on stdout
  std::string junit_path;  // write JUnit XML here; "" for none

  bool Wanted() const { return json || !junit_path.empty(); }
};

// -test.json and -test.junit, else $XML_OUTPUT_FILE for the JUnit file.
ResultsRequest RequestedResults(const Options& options, const base::EnvLookup& env);

// Runs `run_scenarios` in a child process (which must run them verbose, with
// framing markers for JSON, and return its exit status), converts its output
// to events, prints them (JSON) or the report itself (JUnit only), writes the
// JUnit file, and returns the child's exit status (128 + signal if killed).
// `program` names the package in events and the JUnit suite.
// Errors (one line on stderr, status 2): the JUnit file cannot be written,
// found before anything runs or at the end whatever the run's verdict.
int RunWithResults(const ResultsRequest& request, const std::string& program,
                   const std::function<int()>& run_scenarios);

}  // namespace runner::internal

#endif  // RUNNER_RESULTS_H_
