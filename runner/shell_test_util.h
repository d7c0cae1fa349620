// For the runner's tests: runs a shell command and keeps what it printed and
// how it exited, and reads a file whole, so that a whole report can be
// compared with a golden file.
#ifndef RUNNER_SHELL_TEST_UTIL_H_
#define RUNNER_SHELL_TEST_UTIL_H_

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace runner::testutil {

struct Outcome {
  int status;          // the exit status; -1 when the command did not exit normally
  std::string output;  // stdout, and whatever else the command redirected to it
};

// Runs `command` through the shell (add "2>&1" to capture stderr too).
inline Outcome Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The whole file; empty if it cannot be read (the comparison then says so).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace runner::testutil

#endif  // RUNNER_SHELL_TEST_UTIL_H_
