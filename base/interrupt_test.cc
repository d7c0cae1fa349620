// Stopping on request: the first SIGINT or SIGTERM only sets the flag; the
// second ends the process by the signal and removes temporary files; the
// scope's end puts the old handlers back. Each case runs in a child process,
// since signals act on the whole process.
#include "base/interrupt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/file.h"

namespace base {
namespace {

// Runs body in a child; its exit status, or 128 + the signal that ended it.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(InterruptScope, TheFirstSignalAsksTheSecondEnds) {
  const std::string temp = (std::filesystem::temp_directory_path() / "interrupt_test.tmp.x").string();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::ofstream(temp) << "partial";
    const int status = InChild([&] {
      const RemoveOnSignal registration(temp);
      const InterruptScope scope;
      if (scope.Signal() != 0) return 10;
      ::raise(sig);
      if (scope.Signal() != sig) return 11;  // asked, and still running
      if (!std::filesystem::exists(temp)) return 12;
      ::raise(sig == SIGINT ? SIGTERM : SIGINT);  // the other one ends it too
      return 13;
    });
    EXPECT_EQ(status, 128 + (sig == SIGINT ? SIGTERM : SIGINT));
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST(InterruptScope, TheOldHandlersComeBackAndIgnoredSignalsStayIgnored) {
  EXPECT_EQ(InChild([] {
              { const InterruptScope scope; }
              ::raise(SIGTERM);  // the default again: the process ends
              return 0;
            }),
            128 + SIGTERM);
  EXPECT_EQ(InChild([] {
              std::signal(SIGINT, SIG_IGN);
              const InterruptScope scope;
              ::raise(SIGINT);
              return scope.Signal();  // ignored, as a background job's ^C
            }),
            0);
}

}  // namespace
}  // namespace base
