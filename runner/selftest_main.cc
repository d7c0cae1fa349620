// A catalogue that exercises every runner feature, run by runner_test with
// different command lines and compared against golden reports.
#include <atomic>
#include <chrono>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "runner/runner.h"

namespace {

void TestPasses(runner::T& t) { t.Logf("visible only in verbose mode: %d", 1); }

void TestFatal(runner::T& t) {
  t.Logf("before the failure");
  t.Fatalf("fatal: want %d, got %d", 3, 4);
  t.Logf("never printed");
}

void TestPlainFatal(runner::T& t) { t.Fatal("plain", 7, base::Error::New("cause")); }

void TestNonFatal(runner::T& t) {
  t.Errorf("first non-fatal failure");
  t.Error("second", "one");
  t.Log("multi-line\nlog message");
}

void requireEven(runner::T& t, int n, std::source_location caller = std::source_location::current()) {
  auto helper = t.Helper(caller);
  if (n % 2 != 0) t.Fatalf("%d is odd", n);
}

void TestHelper(runner::T& t) {
  requireEven(t, 2);
  requireEven(t, 3);  // reported on this line
}

void TestSubScenarios(runner::T& t) {
  bool a = t.Run("a", [](runner::T& t) { t.Logf("in a"); });
  bool b = t.Run("b", [](runner::T& t) {
    t.Run("deep", [](runner::T& t) { t.Errorf("deep failure"); });
  });
  t.Run("a", [](runner::T&) {});  // a repeated name becomes a#01
  t.Logf("a=%t b=%t", a, b);
}

void TestParallel(runner::T& t) {
  for (const char* name : {"one", "two", "three"}) {
    t.Run(name, [name](runner::T& t) {
      t.Parallel();
      t.Logf("parallel %s", name);
      if (std::string_view(name) == "two") t.Fatalf("parallel child %s failed", name);
    });
  }
  t.Logf("parent body done");
}

void TestThrows(runner::T&) { throw std::runtime_error("unexpected state"); }

void TestSlow(runner::T&) { std::this_thread::sleep_for(std::chrono::seconds(5)); }

void TestSkipped(runner::T& t) { t.Skipf("not on this platform"); }

// Three parallel children that each wait for all three to have started: they
// pass only when the runner really runs them at the same time.
void TestOverlap(runner::T& t) {
  auto started = std::make_shared<std::atomic<int>>(0);
  for (const char* name : {"a", "b", "c"}) {
    t.Run(name, [started](runner::T& t) {
      t.Parallel();
      started->fetch_add(1);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (started->load() < 3) {
        if (std::chrono::steady_clock::now() > deadline) t.Fatalf("only %d of 3 running at once", started->load());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
}

// A top-level scenario may be parallel too: it waits for the sequential
// ones, then runs.
void TestTopLevelParallel(runner::T& t) {
  t.Parallel();
  t.Logf("ran after the sequential scenarios");
}

constexpr runner::Scenario kCatalogue[] = {
    RUNNER_SCENARIO(TestPasses),
    RUNNER_SCENARIO(TestTopLevelParallel),
    RUNNER_SCENARIO(TestFatal),
    RUNNER_SCENARIO(TestPlainFatal),
    RUNNER_SCENARIO(TestNonFatal),
    RUNNER_SCENARIO(TestHelper),
    RUNNER_SCENARIO(TestSubScenarios),
    RUNNER_SCENARIO(TestParallel),
    RUNNER_SCENARIO(TestThrows),
    RUNNER_SCENARIO(TestSkipped),
    RUNNER_SCENARIO(TestSlow),
    RUNNER_SCENARIO(TestOverlap),
};

}  // namespace

int main(int argc, char** argv) { return runner::Main(kCatalogue, argc, argv); }
