// A catalogue that uses the scenario handle in every way the runner must
// survive without crashing or losing a line: fatal calls on threads the
// scenario started, FailNow on an ancestor's or a sibling's handle, reports
// on a completed scenario's handle (also from a thread), Run and Parallel off
// the scenario's thread, helpers that call non-helpers, and two thousand
// parallel sub-scenarios. Run by runner_test against golden reports.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <source_location>
#include <string>
#include <thread>

#include "base/format.h"
#include "runner/runner.h"

namespace {

void TestFatalOnThread(runner::T& t) {
  std::thread worker([&t] {
    t.Fatalf("fatal on a thread the scenario started");
    t.Logf("never printed: the thread ends at its Fatalf");
  });
  worker.join();
  t.Logf("the scenario goes on after its thread ended");
}

void TestSkipOnThread(runner::T& t) {
  std::thread worker([&t] { t.Skipf("skip on a thread the scenario started"); });
  worker.join();
  t.Logf("still running");
}

void TestFailNowOnParent(runner::T& t) {
  t.Run("child", [&t](runner::T&) { t.FailNow(); });
  t.Logf("never printed: the parent ends at its Run");
}

void TestFailNowOnGrandparent(runner::T& t) {
  t.Run("mid", [&t](runner::T& mid) {
    mid.Run("leaf", [&t](runner::T&) { t.FailNow(); });
    mid.Logf("never printed");
  });
  t.Logf("never printed");
}

void TestFailNowOnSibling(runner::T& t) {
  runner::T* first = nullptr;
  t.Run("first", [&first](runner::T& sub) { first = &sub; });
  t.Run("second", [&first](runner::T&) { first->FailNow(); });
  t.Logf("the parent goes on");
}

void TestLateReports(runner::T& t) {
  runner::T* child = nullptr;
  t.Run("child", [&child](runner::T& sub) {
    child = &sub;
    sub.Logf("while running");
  });
  child->Logf("after the child completed: kept with its parent");
  child->Errorf("a late failure fails the parent");
}

// The late report comes from another thread while the parent runs: the
// runner's bookkeeping must be race-free for it (ThreadSanitizer checks).
void TestLateLogFromThread(runner::T& t) {
  std::promise<void> completed;
  std::thread late;
  t.Run("child", [&](runner::T& sub) {
    late = std::thread([&sub, ready = completed.get_future()] {
      ready.wait();
      sub.Logf("from a thread after the child completed");
    });
  });
  completed.set_value();
  late.join();
  t.Fail();
}

void TestRunFromThread(runner::T& t) {
  std::thread worker([&t] {
    bool passed = t.Run("from_a_thread", [](runner::T& sub) { sub.Logf("runs on the scenario's pool"); });
    t.Logf("Run on a thread returned %t", passed);
  });
  worker.join();
  t.Fail();
}

void TestParallelOffThread(runner::T& t) {
  std::thread worker([&t] { t.Parallel(); });
  worker.join();
}

void TestRunAfterReturn(runner::T& t) {
  runner::T* child = nullptr;
  t.Run("child", [&child](runner::T& sub) { child = &sub; });
  child->Run("too_late", [](runner::T&) {});
}

// A top-level scenario's late line is printed before the verdict. Its thread
// waits until the scenario has surely completed; the next scenario keeps the
// run going meanwhile.
void TestLateAfterTopLevel(runner::T& t) {
  std::thread([&t] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.Logf("late line of a top-level scenario");
  }).detach();
}
void TestKeepsRunGoing(runner::T&) { std::this_thread::sleep_for(std::chrono::seconds(2)); }

// Go's helper rule: a non-helper called by a helper reports its own line; a
// lambda inside a helper is a function of its own.
void reportIfOdd(runner::T& t, int n) {
  if (n % 2 != 0) t.Errorf("%d is odd: reported on this non-helper's line", n);
}
void checkEven(runner::T& t, int n, std::source_location caller = std::source_location::current()) {
  auto helper = t.Helper(caller);
  reportIfOdd(t, n);
  t.Errorf("the helper's own report: at its caller's line");
  auto inner = [&t] { t.Errorf("a lambda in a helper is not a helper"); };
  inner();
}
void checkTwice(runner::T& t, std::source_location caller = std::source_location::current()) {
  auto helper = t.Helper(caller);
  checkEven(t, 5);
}
void TestHelperCallsNonHelper(runner::T& t) {
  checkEven(t, 3);
  checkTwice(t);
}

// Two thousand parallel sub-scenarios, each with two parallel children: one
// thread per paused scenario would not do. Only the last one fails.
// ThreadSanitizer's cost grows with the number of fibers it has seen, so it
// checks two hundred.
#if defined(__SANITIZE_THREAD__)
constexpr int kMany = 200;
#else
constexpr int kMany = 2000;
#endif
void TestManyParallel(runner::T& t) {
  for (int i = 0; i < kMany; ++i) {
    t.Run(i == kMany - 1 ? std::string("last") : base::Sprintf("p%d", i), [i](runner::T& sub) {
      sub.Parallel();
      for (const char* name : {"x", "y"}) {
        sub.Run(name, [i, name](runner::T& leaf) {
          leaf.Parallel();
          if (i == kMany - 1 && std::string_view(name) == "y") leaf.Errorf("the last leaf fails");
        });
      }
    });
  }
}

constexpr runner::Scenario kCatalogue[] = {
    RUNNER_SCENARIO(TestFatalOnThread),
    RUNNER_SCENARIO(TestSkipOnThread),
    RUNNER_SCENARIO(TestFailNowOnParent),
    RUNNER_SCENARIO(TestFailNowOnGrandparent),
    RUNNER_SCENARIO(TestFailNowOnSibling),
    RUNNER_SCENARIO(TestLateReports),
    RUNNER_SCENARIO(TestLateLogFromThread),
    RUNNER_SCENARIO(TestRunFromThread),
    RUNNER_SCENARIO(TestParallelOffThread),
    RUNNER_SCENARIO(TestRunAfterReturn),
    RUNNER_SCENARIO(TestLateAfterTopLevel),
    RUNNER_SCENARIO(TestKeepsRunGoing),
    RUNNER_SCENARIO(TestHelperCallsNonHelper),
    RUNNER_SCENARIO(TestManyParallel),
};

}  // namespace

int main(int argc, char** argv) { return runner::Main(kCatalogue, argc, argv); }
