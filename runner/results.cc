#include "runner/results.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "base/format.h"
#include "runner/junit.h"
#include "runner/test2json.h"

namespace runner::internal {
namespace {

std::string SystemError() { return std::strerror(errno); }

// A file written whole or not at all: contents go to a temporary file beside
// the target, which is renamed over it on Commit. Dropped uncommitted, the
// temporary file is removed.
class AtomicFile {
 public:
  static std::pair<std::unique_ptr<AtomicFile>, base::Error> Create(const std::string& path) {
    std::string temp = path + ".tmp.XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return {nullptr, base::Errorf("create %s: %s", path, SystemError())};
    return {std::make_unique<AtomicFile>(path, std::move(temp), fd), base::Error()};
  }
  AtomicFile(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  ~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  base::Error Commit(std::string_view contents) {
    for (std::size_t done = 0; done < contents.size();) {
      ssize_t n = ::write(fd_, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("write %s: %s", temp_, SystemError());
      done += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file private; a report is for everyone to read.
    if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) return base::Errorf("write %s: %s", temp_, SystemError());
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::Errorf("write %s: %s", temp_, SystemError());
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      return base::Errorf("rename %s to %s: %s", temp_, path_, SystemError());
    }
    committed_ = true;
    return base::Error();
  }

 private:
  std::string path_;
  std::string temp_;
  int fd_;
  bool committed_ = false;
};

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
  std::unique_ptr<AtomicFile> junit_file;
  if (!request.junit_path.empty()) {
    auto [file, err] = AtomicFile::Create(request.junit_path);
    if (err) {
      std::fprintf(stderr, "testing: cannot write JUnit report: %s\n", err.Message().c_str());
      return 2;
    }
    junit_file = std::move(file);
  }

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
    if (junit_file) junit.Add(e);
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
    std::fflush(stdout);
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
  std::fflush(stdout);

  if (junit_file) {
    if (base::Error err = junit_file->Commit(junit.XML())) {
      std::fprintf(stderr, "testing: cannot write JUnit report: %s\n", err.Message().c_str());
      if (status == 0) status = 1;
    }
  }
  return status;
}

int KeepShard(const base::EnvLookup& env, const Options& options, std::vector<Scenario>& order) {
  auto [shard, err] = base::ShardFromEnv(env);
  if (err) {
    std::fprintf(stderr, "testing: invalid sharding: %s\n", err.Message().c_str());
    return 2;
  }
  if (!shard) return 0;
  if (!shard->status_file.empty()) {
    if (base::Error touch = base::TouchShardStatusFile(shard->status_file)) {
      std::fprintf(stderr, "testing: sharding: %s\n", touch.Message().c_str());
      return 2;
    }
  }
  std::string error;
  std::unique_ptr<Matcher> matcher = Matcher::New(options.run, options.skip, &error);
  if (matcher == nullptr) return 0;  // the run reports the bad pattern itself
  std::vector<Scenario> mine;
  std::int64_t position = 0;
  for (const Scenario& s : order) {
    if (!matcher->FullName("", s.name).run) continue;
    if (shard->Owns(position++)) mine.push_back(s);
  }
  order = std::move(mine);
  return 0;
}

}  // namespace runner::internal
