// The runner's side of a side-by-side comparison with Go's testing package
// (docs/fanout-twin holds the Go twin; scripts/runner-vs-go.sh runs both):
// one scenario that starts FANOUT_CHILDREN parallel sub-scenarios, each
// logging one line. Takes Go's test flags (-test.parallel, -test.v, ...).
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "runner/runner.h"

namespace {

void TestFanOut(runner::T& t) {
  const char* env = std::getenv("FANOUT_CHILDREN");
  char* end = nullptr;
  const long n = env == nullptr ? -1 : std::strtol(env, &end, 10);
  if (n < 0 || end == env || *end != '\0') {
    t.Fatalf("FANOUT_CHILDREN: want a count, have %q", env == nullptr ? "" : env);
  }
  for (long i = 0; i < n; ++i) {
    t.Run(base::Sprintf("c%d", i), [i](runner::T& sub) {
      sub.Parallel();
      sub.Logf("child %d", i);
    });
  }
}

constexpr runner::Scenario kCatalogue[] = {RUNNER_SCENARIO(TestFanOut)};

}  // namespace

int main(int argc, char** argv) { return runner::Main(kCatalogue, argc, argv); }
