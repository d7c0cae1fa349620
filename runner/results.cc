#include "runner/results.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "runner/junit.h"
#include "runner/test2json.h"

namespace runner::internal {
namespace {

std::string SystemError() { return std::strerror(errno); }

void WriteAll(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// What Go's os/exec says of a child that did not exit 0.
std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return base::Sprintf("exit status %d", WEXITSTATUS(wait_status));
  std::string name = WIFSIGNALED(wait_status) ? strsignal(WTERMSIG(wait_status)) : "unknown";
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// Watches whole lines of the child's output for the one go test reports as
// " [no tests to run]".
class NoTestsWatch {
 public:
  void Write(std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        if (line_.size() <= kWarning.size()) line_ += c;
        continue;
      }
      if (line_ == kWarning || line_ == "\x16" + std::string(kWarning)) seen_ = true;
      line_.clear();
    }
  }
  bool seen() const { return seen_; }

 private:
  static constexpr std::string_view kWarning = "testing: warning: no tests to run";
  std::string line_;
  bool seen_ = false;
};

// Starts the child that runs the scenarios with stdout and stderr both on
// the pipe, in the order written, as go test merges them. Returns its pid
// (-1 if fork failed); the child never returns from here.
pid_t StartChild(const int fds[2], const std::function<int()>& run_scenarios) {
  std::fflush(stdout);  // nothing buffered may be printed twice
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(fds[1]);
    if (pid < 0) ::close(fds[0]);
    return pid;
  }
  ::close(fds[0]);
  ::dup2(fds[1], STDOUT_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  const int status = run_scenarios();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

// go test's closing lines, so the stream reads as go test -json's.
std::string ClosingLines(const std::string& program, int wait_status, double elapsed_s, bool any_output,
                         bool no_tests) {
  const std::string elapsed = base::Sprintf("%.3fs", elapsed_s);
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    return base::Sprintf("ok  \t%s\t%s%s\n", program, elapsed, no_tests ? " [no tests to run]" : "");
  }
  std::string closing = any_output ? "" : ExitText(wait_status) + "\n";
  // Marked, unlike go test's: after a crash or a timeout in the middle of a
  // scenario, an unmarked line would be that scenario's output and the
  // program's "fail" event would be credited to it, hiding that the
  // scenario never finished.
  return closing + base::Sprintf("\x16" "FAIL\t%s\t%s\n", program, elapsed);
}

}  // namespace

ResultsRequest RequestedResults(const Options& options, const base::EnvLookup& env) {
  ResultsRequest request;
  request.json = options.json;
  request.junit_path = options.junit;
  if (request.junit_path.empty()) {
    if (std::optional<std::string> bazel = env("XML_OUTPUT_FILE"); bazel && !bazel->empty()) {
      request.junit_path = *bazel;
    }
  }
  return request;
}

int RunWithResults(const ResultsRequest& request, const std::string& program,
                   const std::function<int()>& run_scenarios) {
  // Fail before running anything when the report could not be kept.
  const bool junit_wanted = !request.junit_path.empty();
  if (junit_wanted) {
    if (base::Error err = base::CheckWritable(request.junit_path)) {
      std::fprintf(stderr, "testing: cannot write JUnit report: %s\n", err.Message().c_str());
      return 2;
    }
  }

  // The first reason a write to standard output failed: the stream drops
  // what it could not write, so a later flush can no longer tell.
  int stdout_errno = 0;
  auto flush_stdout = [&stdout_errno] {
    errno = 0;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && stdout_errno == 0) {
      stdout_errno = errno != 0 ? errno : EIO;
    }
  };

  // The stream starts (and its clock with it) before the run does.
  const auto start = std::chrono::steady_clock::now();
  JUnitReport junit(program);
  ConverterOptions options;
  options.package = program;
  Converter converter(options, [&](const Event& e) {
    if (request.json) {
      std::string line = EncodeEvent(e);
      line += '\n';
      WriteAll(stdout, line);
    }
    if (junit_wanted) junit.Add(e);
  });

  int fds[2];
  if (::pipe(fds) != 0) {
    std::fprintf(stderr, "testing: cannot start the run: pipe: %s\n", SystemError().c_str());
    return 2;
  }
  const pid_t pid = StartChild(fds, run_scenarios);
  if (pid < 0) {
    std::fprintf(stderr, "testing: cannot start the run: fork: %s\n", SystemError().c_str());
    return 2;
  }

  NoTestsWatch no_tests;
  bool any_output = false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    any_output = true;
    converter.Write(chunk);
    no_tests.Write(chunk);
    if (!request.json) WriteAll(stdout, chunk);  // the verbose report itself
    flush_stdout();
  }
  ::close(fds[0]);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  int status = 1;
  if (WIFEXITED(wait_status)) status = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status)) status = 128 + WTERMSIG(wait_status);

  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  converter.Write(ClosingLines(program, wait_status, elapsed_s, any_output, no_tests.seen()));
  converter.Exited(status == 0);
  converter.Close();
  flush_stdout();
  if (stdout_errno != 0) {
    // Said here with the reason the failed write gave; the stream is
    // cleared so that the caller's final check does not say it again.
    std::fprintf(stderr, "testing: write standard output: %s\n", std::strerror(stdout_errno));
    std::clearerr(stdout);
    status = 2;  // events or a report that did not arrive: whatever the verdict
  }

  if (junit_wanted) {
    if (base::Error err = base::WriteOutput(request.junit_path, junit.XML())) {
      std::fprintf(stderr, "testing: cannot write JUnit report: %s\n", err.Message().c_str());
      status = 2;  // a report that was asked for and lost: whatever the verdict
    }
  }
  return status;
}

}  // namespace runner::internal
