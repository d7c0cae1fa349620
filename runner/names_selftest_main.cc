// A catalogue whose sub-scenario names hold what Go rewrites: blanks and
// other space characters, control and invisible characters, and a byte that
// is not UTF-8. flags_test runs it to show the names as reported and as
// selected by -test.run.
#include "runner/runner.h"

namespace {

void TestNames(runner::T& t) {
  for (const char* name : {"tab\there", "nbsp\u00a0x", "bell\a", "zero\u200bwidth", "bad\xff" "byte", "two words",
                           "ideographic\u3000space"}) {
    t.Run(name, [](runner::T& t) { t.Logf("ran %s", t.Name()); });
  }
}

constexpr runner::Scenario kCatalogue[] = {
    RUNNER_SCENARIO(TestNames),
};

}  // namespace

int main(int argc, char** argv) { return runner::Main(kCatalogue, argc, argv); }
