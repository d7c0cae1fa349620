// The scenario runner: runs an ordered catalogue of named scenarios and
// reports them exactly as Go's `testing` package reports tests, so that the
// tools which read Go test output read ours too.
//
// A scenario is a function taking a scenario handle (T&). Through the handle
// it reports failures and log lines, marks helpers, and starts sub-scenarios,
// which may declare themselves parallel.
//
// Invariants:
//   (1) Fatalf/Fatal/FailNow/Skip* never return: on the scenario's own
//       thread they unwind its stack (destructors run, no statement after the
//       call does). Do not call them from destructors or noexcept functions,
//       and do not swallow the unwinding with catch (...) inside a scenario.
//   (2) A failure of a sub-scenario fails every ancestor; a fatal failure
//       ends only the scenario that raised it.
//   (3) A parent is complete only after all of its parallel sub-scenarios.
//   (4) No use of a handle crashes the run or loses a line:
//       - FailNow/SkipNow (and Fatal*, Skip*) on a thread the scenario
//         started fail the scenario with a note and end that thread as
//         pthread_exit does (its destructors run), as Go ends the goroutine;
//         the scenario itself goes on. Its stack must let the unwinding pass
//         (no noexcept frame, no catch (...) that does not rethrow).
//       - FailNow/SkipNow on an ancestor's handle end the calling
//         sub-scenario with Go's "test executed panic(nil) or runtime.Goexit:
//         subtest may have called FailNow on a parent test", and every
//         scenario between it and that ancestor the same way; on any other
//         scenario's handle, with "test executed panic(nil) or
//         runtime.Goexit" (where Go would crash).
//       - A report on a scenario that has completed goes, decorated, to the
//         kept output of its nearest ancestor still running (Go's logDepth),
//         and fails that ancestor if it is a failure. When no scenario is
//         left to carry it (a top-level scenario's, or any after its run),
//         Go's panic text ("Log in goroutine after TestX has completed: ...",
//         "Fail in goroutine after TestX has completed") is printed on stderr
//         instead, and a failure fails the run.
//       - t.Run after the scenario's function returned, and t.Parallel off
//         the scenario's own thread, fail the scenario with a note.
//   (5) A handle stays valid until Main returns, whatever the thread: every
//       scenario's record is kept until then.
//   (6) Helper marking follows Go's stack walk over the frames the runner
//       knows of. A report is made at its own line unless the function making
//       it is a helper that is live on the same scenario thread; then at the
//       line its helper was called from, and so on outwards. A helper that
//       calls a non-helper function which reports therefore shows the
//       non-helper's line, as Go does; a lambda inside a helper is a function
//       of its own and is not a helper.
//
// Threads: each scenario runs on a fiber (a stack of its own, 256 KiB, 1 MiB
// under the sanitizers; deeper work belongs on a thread of its own, and an
// overflow faults on a guard page) on a pool of at most
// -test.parallel threads besides the caller's. Parallel ones run concurrently,
// at most -test.parallel at once; a paused or waiting scenario holds no
// thread. A scenario may move between threads when it waits (in Run or
// Parallel), so it must not keep thread_local state across those calls. The
// runner's bookkeeping is safe under concurrent reports from any thread.
#ifndef RUNNER_RUNNER_H_
#define RUNNER_RUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"

namespace runner {

class T;

// One catalogue entry: the scenario's name (by convention its function's name,
// "TestFSMBootstrapToInSync") and its function.
struct Scenario {
  std::string_view name;
  void (*func)(T&);
};

// A scenario made at run time (one per file of a folder, say): its name and
// a function that may carry data of its own. Main takes either kind.
struct DynamicScenario {
  std::string name;
  std::function<void(T&)> func;
};

// A catalogue entry named after its function, so the two never drift apart:
//   constexpr runner::Scenario kCatalogue[] = {RUNNER_SCENARIO(TestFSMBootstrapToInSync), ...};
#define RUNNER_SCENARIO(fn) ::runner::Scenario{#fn, &fn}

// A format string together with the place it was written, captured
// implicitly at the call site so that reports name the reporting line.
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& s, std::source_location where = std::source_location::current())  // NOLINT: implicit
      : format(s), loc(where) {}
  std::string_view format;
  std::source_location loc;
};

// The first value of a plain (unformatted) report, with its call site.
struct ValueAt {
  template <typename V>
  ValueAt(const V& v, std::source_location where = std::source_location::current())  // NOLINT: implicit
      : value(v), loc(where) {}
  base::Arg value;
  std::source_location loc;
};

namespace internal {
class Test;
class HelperFrames;
}  // namespace internal

// Marks the enclosing function a helper while it lives: messages raised
// inside it (not in functions it calls) are reported at its caller's line.
// Obtain it from T::Helper.
class [[nodiscard]] HelperScope {
 public:
  HelperScope(HelperScope&& other) noexcept;
  HelperScope(const HelperScope&) = delete;
  HelperScope& operator=(const HelperScope&) = delete;
  HelperScope& operator=(HelperScope&&) = delete;
  ~HelperScope();

 private:
  friend class T;
  HelperScope(internal::Test* test, std::uint64_t id) : test_(test), id_(id) {}
  internal::Test* test_;
  std::uint64_t id_;
};

// The scenario handle.
class T {
 public:
  // Fatal failure: records the formatted message, marks the scenario failed
  // and ends it.
  template <typename... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... args) {
    Report(Kind::kFail, Format(format.format, args...), format.loc);
    FailNow();
  }
  // Plain fatal failure: the values in %v form separated by blanks.
  template <typename... A>
  [[noreturn]] void Fatal(ValueAt first, const A&... rest) {
    Report(Kind::kFail, Join(first.value, rest...), first.loc);
    FailNow();
  }
  // Non-fatal failure: records the message, marks the scenario failed, goes on.
  template <typename... A>
  void Errorf(FormatAt format, const A&... args) {
    Report(Kind::kFail, Format(format.format, args...), format.loc);
  }
  template <typename... A>
  void Error(ValueAt first, const A&... rest) {
    Report(Kind::kFail, Join(first.value, rest...), first.loc);
  }
  // Log line: shown for failing scenarios and in verbose mode.
  template <typename... A>
  void Logf(FormatAt format, const A&... args) {
    Report(Kind::kLog, Format(format.format, args...), format.loc);
  }
  template <typename... A>
  void Log(ValueAt first, const A&... rest) {
    Report(Kind::kLog, Join(first.value, rest...), first.loc);
  }
  // Records the message and ends the scenario as skipped (unless it failed).
  template <typename... A>
  [[noreturn]] void Skipf(FormatAt format, const A&... args) {
    Report(Kind::kLog, Format(format.format, args...), format.loc);
    SkipNow();
  }

  // Marks the scenario failed and goes on.
  void Fail();
  // Marks the scenario failed and ends it.
  [[noreturn]] void FailNow();
  // Ends the scenario; it is reported as skipped unless it already failed.
  [[noreturn]] void SkipNow();
  bool Failed() const;
  bool Skipped() const;
  // The full name: "TestParent/child".
  const std::string& Name() const;

  // Helper marking. Pass the caller's location, taken as a defaulted
  // parameter of the helper (`self`, the helper's own place, is filled in):
  //   void mustApply(T& t, ..., std::source_location caller = std::source_location::current()) {
  //     auto helper = t.Helper(caller);
  HelperScope Helper(std::source_location caller, std::source_location self = std::source_location::current());

  // Runs fn as the sub-scenario "Name()/name" and returns whether it passed.
  // Returns at once when the sub-scenario declares itself parallel. A name
  // that does not match -test.run is not run, and counts as passed.
  bool Run(std::string_view name, std::function<void(T&)> fn);

  // Declares this sub-scenario parallel: it waits until its parent's function
  // has returned, then runs concurrently with its parallel siblings.
  // REQUIRES: called from the sub-scenario's own function, at most once.
  void Parallel();

  T(const T&) = delete;
  T& operator=(const T&) = delete;

 private:
  friend class internal::Test;
  enum class Kind { kFail, kLog };

  explicit T(internal::Test* test) : test_(test) {}

  template <typename... A>
  static std::string Format(std::string_view format, const A&... args) {
    return base::Sprintf(format, args...);
  }
  template <typename... A>
  static std::string Join(const base::Arg& first, const A&... rest) {
    const base::Arg list[] = {first, base::Arg(rest)...};
    return base::JoinValues(list);
  }
  void Report(Kind kind, std::string message, const std::source_location& loc);

  internal::Test* test_;
};

// Parses the runner's flags from the command line, runs the catalogue in
// order and returns the process exit status: 0 when every scenario that ran
// passed, 1 when one failed (or a pattern is invalid), 2 for a bad command
// line, malformed shard variables or an expired -test.timeout. Output goes
// to stdout, flag errors and the usage text to stderr.
// With -test.json, -test.junit or $XML_OUTPUT_FILE the scenarios run in a
// forked child whose output becomes events (runner/results.h), so Main
// REQUIRES that the process has started no threads of its own before it.
int Main(std::span<const Scenario> catalogue, int argc, const char* const* argv);
int Main(std::span<const DynamicScenario> catalogue, int argc, const char* const* argv);

}  // namespace runner

#endif  // RUNNER_RUNNER_H_
