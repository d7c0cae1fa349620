// The runner's machinery, modelled on Go's testing package so that its
// output is Go's byte for byte (elapsed times aside):
//   - every scenario is a Test with a handle T, and runs on a fiber of its
//     own (runner/fiber.h); Run hands its thread to the child and continues
//     when the child ends or turns parallel; a paused or waiting scenario
//     holds no thread, and each hand-over wakes only the one it concerns;
//   - messages are decorated "    file:line: text" and, in verbose mode,
//     printed at once (with "=== NAME" when another scenario printed last);
//     otherwise they are kept with the scenario and printed under its
//     "--- FAIL" line;
//   - a child's result line and kept messages go into its parent's kept
//     output, indented four spaces, so nesting shows as indentation; a
//     top-level scenario prints straight to stdout.
// Locking order: a parent's mutex before its child's; the output mutex last.
#include "runner/runner.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <cstring>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "base/cpus.h"
#include "base/shard.h"
#include "base/file.h"
#include "base/rand.h"
#include "runner/fiber.h"
#include "runner/internal.h"
#include "runner/results.h"

namespace runner {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

std::string Basename(const char* path) {
  std::string_view p = path;
  std::size_t slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Go's decorate: "    file:line: " then the message, later lines indented
// four more blanks.
std::string Decorate(std::string_view message, const std::source_location* loc) {
  std::string out = "    ";
  if (loc != nullptr) {
    out += base::Sprintf("%s:%d: ", Basename(loc->file_name()), loc->line() == 0 ? 1 : loc->line());
  }
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (std::size_t start = 0;;) {
    std::size_t nl = message.find('\n', start);
    out.append(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += "\n        ";
    start = nl + 1;
  }
  out += '\n';
  return out;
}

// Indents every line of `text` by four blanks (Go's indenter).
std::string Indent(std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out += "    ";
    out.append(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string Seconds(Clock::duration d) {
  return base::Sprintf("%.2fs", std::chrono::duration<double>(d).count());
}

}  // namespace

// Thrown by FailNow and SkipNow to leave a scenario; caught only by the
// runner, at the bottom of a scenario's fiber. `target` is the scenario whose
// handle was used: normally the one running, but a sub-scenario may misuse
// an ancestor's handle (Go's "subtest may have called FailNow on a parent
// test").
struct EndScenario {
  Test* target;
};

// What a scenario tells whoever called Run for it.
enum class Signal {
  kNone,    // still running
  kPaused,  // called Parallel: Run returns
  kDone,    // ended
  kAborted  // ended by FailNow on an ancestor's handle: the caller ends too
};

// State shared by every scenario of one run (one -test.count iteration),
// plus what lives across iterations (failures for -test.failfast, the
// scheduler, the flag for reports that found no scenario left).
class Run {
 public:
  Run(const Options& options, std::unique_ptr<Matcher> matcher, std::atomic<int>* failures,
      std::atomic<bool>* orphaned, Scheduler* scheduler, std::FILE* out)
      : options_(options),
        matcher_(std::move(matcher)),
        failures_(failures),
        orphaned_(orphaned),
        scheduler_(scheduler),
        out_(out),
        parallel_(static_cast<std::int64_t>(options.parallel)) {}

  const Options& options() const { return options_; }
  Matcher& matcher() { return *matcher_; }
  Scheduler& scheduler() { return *scheduler_; }
  bool ShouldFailFast() const { return options_.failfast && failures_->load() > 0; }
  void CountFailure() { failures_->fetch_add(1); }

  // Verbose printing (Go's chattyPrinter): Printf announces a switch of
  // scenario with "=== NAME"; Updatef's line names its scenario itself.
  void Printf(const std::string& name, std::string_view text) {
    std::lock_guard<std::mutex> lock(out_mu_);
    if (!last_name_.empty() && last_name_ != name) {
      WriteLocked(base::Sprintf("%s=== NAME  %s\n", Marker(), name));
    }
    last_name_ = name;
    WriteLocked(text);
  }
  void Updatef(const std::string& name, std::string_view text) {
    std::lock_guard<std::mutex> lock(out_mu_);
    last_name_ = name;
    WriteLocked(std::string(Marker()) + std::string(text));
  }
  // Under -test.v=test2json every framing line begins with ^V, so that a
  // converter never mistakes a scenario's own text for one.
  std::string_view Marker() const { return options_.test2json ? "\x16" : ""; }
  void Write(std::string_view text) {
    std::lock_guard<std::mutex> lock(out_mu_);
    WriteLocked(text);
  }
  // A report on a scenario that has completed, when no scenario above it is
  // left to carry it. Go panics here (or, for a top-level test during the
  // run, drops the line); we print Go's panic text on stderr, and a failure
  // fails the run.
  void Orphan(const std::string& text, bool failure) {
    if (failure) orphaned_->store(true);
    std::lock_guard<std::mutex> lock(out_mu_);
    std::fflush(out_);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }

  // The parallel slots. A scenario that runs holds one, and its sequential
  // sub-scenarios run under it. A parallel scenario is queued for one when
  // its parent returns; a sequential scenario that waited for its parallel
  // children queues again. Free slots go to the queued scenario with the
  // smallest ticket, so -test.parallel 1 runs them in a fixed order; every
  // hand-over wakes exactly the scenario that gets the slot.
  std::uint64_t TakeTicket() {
    std::lock_guard<std::mutex> lock(slot_mu_);
    return next_ticket_++;
  }
  void QueueForSlots(const std::vector<std::pair<std::uint64_t, Test*>>& queue);
  void AcquireSlot(Test* test);
  void ReleaseSlot();

  // The scenarios now running, for the timeout report.
  void MarkRunning(const std::string& name) {
    std::lock_guard<std::mutex> lock(running_mu_);
    running_since_[name] = Clock::now();
  }
  void MarkStopped(const std::string& name) {
    std::lock_guard<std::mutex> lock(running_mu_);
    running_since_.erase(name);
  }
  std::vector<std::string> RunningList() {
    std::lock_guard<std::mutex> lock(running_mu_);
    std::vector<std::string> list;
    auto now = Clock::now();
    for (const auto& [name, since] : running_since_) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
      std::int64_t rounded = (ns + 500000000) / 1000000000 * 1000000000;  // Go rounds to the second
      list.push_back(base::Sprintf("%s (%s)", name, FormatDuration(rounded)));
    }
    std::sort(list.begin(), list.end());
    return list;
  }

 private:
  void WriteLocked(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  const Options& options_;
  std::unique_ptr<Matcher> matcher_;
  std::atomic<int>* failures_;
  std::atomic<bool>* orphaned_;
  Scheduler* scheduler_;
  std::FILE* out_;
  std::mutex out_mu_;
  std::string last_name_;
  std::mutex slot_mu_;  // guards the slot fields
  const std::int64_t parallel_;
  std::int64_t running_ = 1;  // the catalogue's own sequential path holds one
  std::uint64_t next_ticket_ = 0;
  using Queued = std::pair<std::uint64_t, Test*>;
  std::priority_queue<Queued, std::vector<Queued>, std::greater<>> queued_;
  std::mutex running_mu_;
  std::map<std::string, Clock::time_point> running_since_;
};

// One scenario (or the root of a run, which has no parent and no name).
class Test {
 public:
  Test(class Run* run, Test* parent, std::string name)
      : run_(run), parent_(parent), name_(std::move(name)), handle_(this) {}

  T& handle() { return handle_; }
  const std::string& name() const { return name_; }
  bool verbose() const { return run_->options().verbose; }

  bool Failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }
  bool Skipped() {
    std::lock_guard<std::mutex> lock(mu_);
    return skipped_;
  }
  bool Ran() {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }
  // Go fails every ancestor with the child: a parent passes only when all of
  // its sub-scenarios do. A scenario that has completed keeps its verdict;
  // a failure reported on its handle fails the ancestors still running and
  // says so there.
  void Fail() {
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done = done_;
      if (!done) failed_ = true;
    }
    if (done) {
      std::string note = base::Sprintf("Fail in goroutine after %s has completed", name_);
      Deliver(true, Decorate(note, nullptr), note);
      return;
    }
    for (Test* t = parent_; t != nullptr; t = t->parent_) {
      std::lock_guard<std::mutex> lock(t->mu_);
      t->failed_ = true;
    }
  }
  void Skip() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) skipped_ = true;
  }

  void Record(bool failure, const std::string& message, const std::source_location& where) {
    std::source_location loc = ResolveHelpers(where);
    Deliver(failure, Decorate(message, &loc), base::Sprintf("Log in goroutine after %s has completed: %s", name_, message));
  }
  void RecordUnlocated(const std::string& message) {
    Deliver(true, Decorate(message, nullptr), base::Sprintf("Log in goroutine after %s has completed: %s", name_, message));
  }

  std::uint64_t PushHelper(const std::source_location& caller, const std::source_location& self) {
    std::lock_guard<std::mutex> lock(mu_);
    helpers_.push_back(HelperMark{next_helper_++, Scheduler::Current(), caller, self});
    return helpers_.back().id;
  }
  void PopHelper(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
      if (it->id == id) {
        helpers_.erase(std::next(it).base());
        return;
      }
    }
  }

  bool RunChild(std::string_view subname, std::function<void(T&)> fn);
  void Parallel();
  [[noreturn]] void End(bool skip);

  // The body of the scenario's fiber: runs its function, then completes it.
  Handoff Execute();

  // Root only: runs the catalogue on the root's fiber.
  Handoff RunCatalogue(const std::vector<DynamicScenario>& catalogue) {
    for (const DynamicScenario& scenario : catalogue) RunChild(scenario.name, scenario.func);
    return Complete(nullptr);
  }

 private:
  friend class Run;

  // A helper mark: the helper's own function (`self`), where it was called
  // from, and the fiber it lives on.
  struct HelperMark {
    std::uint64_t id;
    const Fiber* fiber;
    std::source_location caller;
    std::source_location self;
  };

  bool Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  // Go's stack walk over the frames the runner knows of: while the reporting
  // frame's function is a live helper of this fiber, report from the place
  // that helper was called instead, innermost mark first.
  std::source_location ResolveHelpers(const std::source_location& where) {
    std::source_location frame = where;
    const Fiber* fiber = Scheduler::Current();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
      if (it->fiber == fiber && std::strcmp(it->self.function_name(), frame.function_name()) == 0 &&
          std::strcmp(it->self.file_name(), frame.file_name()) == 0) {
        frame = it->caller;
      }
    }
    return frame;
  }
  // Puts a decorated line with the scenario's report; once the scenario has
  // completed, with the nearest ancestor still running (Go's logDepth), and
  // when no scenario is left (the run itself keeps no report), on stderr as
  // `orphan`.
  void Deliver(bool failure, const std::string& text, const std::string& orphan) {
    for (Test* t = this; t->parent_ != nullptr; t = t->parent_) {
      std::unique_lock<std::mutex> lock(t->mu_);
      if (t->done_) continue;
      if (failure) t->failed_ = true;
      if (t == this && verbose()) {
        run_->Printf(name_, text);
      } else {
        t->output_ += text;
      }
      lock.unlock();
      if (failure) t->Fail();
      return;
    }
    run_->Orphan(orphan, failure);
  }
  void AppendOutput(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    output_ += text;
  }
  void SetRan() {
    for (Test* t = this; t != nullptr; t = t->parent_) {
      std::lock_guard<std::mutex> lock(t->mu_);
      t->ran_ = true;
    }
  }
  void EndRun();
  void GrantSlot();
  void WaitForSlot();
  Handoff Complete(Test* abort);
  void Report();

  class Run* run_;
  Test* parent_;
  std::string name_;
  T handle_;

  std::mutex mu_;  // guards everything below
  bool failed_ = false;
  bool skipped_ = false;
  bool ran_ = false;          // this scenario or a descendant ran to its end
  bool has_sub_ = false;      // Run was called on it
  bool parallel_ = false;
  bool returned_ = false;     // its function has returned
  bool done_ = false;         // reported: later reports go to an ancestor
  std::string output_;        // kept messages and children's reports
  std::vector<HelperMark> helpers_;
  std::uint64_t next_helper_ = 0;
  Clock::duration duration_{};
  Clock::time_point start_ = Clock::now();
  std::function<void(T&)> fn_;  // until it runs

  // Hand-overs. The scenario's own fiber waits on waiter_ (for a slot, for
  // its parallel children, for Run calls from other threads); whoever called
  // Run for it waits on run_waiter_ until signal_ is set.
  WaitSlot waiter_;
  WaitSlot run_waiter_;
  Signal signal_ = Signal::kNone;
  Test* abort_ = nullptr;         // with kAborted: the ancestor whose handle ended it
  bool slot_granted_ = false;
  int active_runs_ = 0;           // Run calls on this scenario in progress
  std::size_t pending_ = 0;       // parallel children not yet done
  std::uint64_t ticket_ = 0;      // place in the queue for a parallel slot
  std::vector<std::unique_ptr<Test>> children_;
  std::vector<Test*> parallel_children_;
};

void Run::QueueForSlots(const std::vector<std::pair<std::uint64_t, Test*>>& queue) {
  std::vector<Test*> granted;
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    for (const auto& entry : queue) {
      if (running_ < parallel_ && queued_.empty()) {
        ++running_;
        granted.push_back(entry.second);
      } else {
        queued_.push(entry);
      }
    }
  }
  for (Test* test : granted) test->GrantSlot();
}

void Run::AcquireSlot(Test* test) {
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    if (running_ < parallel_ && queued_.empty()) {
      ++running_;
      return;
    }
    queued_.emplace(next_ticket_++, test);
  }
  test->WaitForSlot();
}

void Run::ReleaseSlot() {
  Test* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    if (queued_.empty()) {
      --running_;
      return;
    }
    next = queued_.top().second;
    queued_.pop();
  }
  next->GrantSlot();
}

void Test::GrantSlot() {
  Fiber* fiber = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot_granted_ = true;
    fiber = waiter_.Take();
  }
  if (fiber != nullptr) run_->scheduler().Ready(fiber);
}

void Test::WaitForSlot() {
  std::unique_lock<std::mutex> lock(mu_);
  waiter_.Wait(run_->scheduler(), lock, [&] { return slot_granted_; });
  slot_granted_ = false;
}

void Test::EndRun() {
  Fiber* fiber = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_runs_ == 0 && returned_) fiber = waiter_.Take();
  }
  if (fiber != nullptr) run_->scheduler().Ready(fiber);
}

bool Test::RunChild(std::string_view subname, std::function<void(T&)> fn) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (done_ || returned_) {
      lock.unlock();
      RecordUnlocated(base::Sprintf("testing: t.Run called after %s has returned", name_));
      return false;
    }
    has_sub_ = true;
    ++active_runs_;
  }
  Matcher::Decision decision = run_->matcher().FullName(parent_ == nullptr ? "" : name_, subname);
  if (!decision.run || run_->ShouldFailFast()) {
    EndRun();
    return true;
  }

  Test* child = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    children_.push_back(std::make_unique<Test>(run_, this, decision.name));
    child = children_.back().get();
  }
  child->fn_ = std::move(fn);
  Fiber* fiber = nullptr;
  if (base::Error err = run_->scheduler().Spawn([child] { return child->Execute(); }, child, &fiber)) {
    RecordUnlocated(base::Sprintf("testing: cannot run %s: %v", child->name_, err));
    EndRun();
    return false;
  }
  if (verbose()) run_->Updatef(child->name_, base::Sprintf("=== RUN   %s\n", child->name_));
  run_->MarkRunning(child->name_);
  Signal signal = Signal::kNone;
  Test* abort = nullptr;
  {
    // On a fiber this hands the thread to the child at once. The child's
    // function may use this scenario's locals (captured by reference) until
    // it returns or pauses, so this stack stays in place meanwhile.
    std::unique_lock<std::mutex> lock(child->mu_);
    child->run_waiter_.Wait(run_->scheduler(), lock, [&] { return child->signal_ != Signal::kNone; }, fiber,
                            /*lend_stack=*/true);
    signal = child->signal_;
    abort = child->abort_;
  }
  EndRun();
  if (signal == Signal::kAborted && Scheduler::CurrentOwner() == this) {
    // A descendant used FailNow on an ancestor's handle: end this scenario
    // too, up to that ancestor (Go's Goexit up the chain).
    throw EndScenario{abort};
  }
  return !child->Failed();
}

void Test::Parallel() {
  if (Scheduler::CurrentOwner() != this) {
    RecordUnlocated("testing: t.Parallel called outside the scenario's own thread");
    return;
  }
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    again = parallel_;
    parallel_ = true;
    duration_ += Clock::now() - start_;
  }
  if (again) {
    RecordUnlocated("testing: t.Parallel called multiple times");
    throw EndScenario{this};
  }
  std::uint64_t ticket = run_->TakeTicket();
  {
    std::lock_guard<std::mutex> lock(parent_->mu_);
    parent_->parallel_children_.push_back(this);
  }
  if (verbose()) run_->Updatef(name_, base::Sprintf("=== PAUSE %s\n", name_));
  run_->MarkStopped(name_);
  {
    // Tell the caller of Run (handing it this thread), then wait until the
    // parent has returned and a slot is ours.
    std::unique_lock<std::mutex> lock(mu_);
    ticket_ = ticket;
    signal_ = Signal::kPaused;
    Fiber* caller = run_waiter_.Take();
    waiter_.Wait(run_->scheduler(), lock, [&] { return slot_granted_; }, caller);
    slot_granted_ = false;
  }
  if (verbose()) run_->Updatef(name_, base::Sprintf("=== CONT  %s\n", name_));
  run_->MarkRunning(name_);
  std::lock_guard<std::mutex> lock(mu_);
  start_ = Clock::now();
}

void Test::End(bool skip) {
  if (Scheduler::CurrentOwner() == nullptr) {
    // A thread the scenario started: Go ends such a goroutine and the test
    // goes on. A C++ thread ends as by pthread_exit (its destructors run).
    RecordUnlocated(base::Sprintf("testing: t.%s called outside the scenario's own thread; the calling thread was ended",
                                  skip ? "SkipNow" : "FailNow"));
    pthread_exit(nullptr);
  }
  if (skip) {
    Skip();
  } else {
    Fail();
  }
  throw EndScenario{this};
}

Handoff Test::Execute() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    start_ = Clock::now();
  }
  Test* abort = nullptr;
  {
    std::function<void(T&)> fn = std::move(fn_);
    try {
      fn(handle_);
    } catch (const EndScenario& end) {
      // FailNow or SkipNow: the verdict is already recorded, unless the
      // handle was another scenario's.
      if (end.target != this) {
        bool ancestor = false;
        for (Test* t = parent_; t != nullptr; t = t->parent_) ancestor = ancestor || t == end.target;
        if (ancestor) {
          RecordUnlocated("test executed panic(nil) or runtime.Goexit: subtest may have called FailNow on a parent test");
          abort = end.target;
        } else {
          RecordUnlocated("test executed panic(nil) or runtime.Goexit");
        }
      }
    } catch (const std::exception& e) {
      RecordUnlocated(base::Sprintf("panic: %s", e.what()));
    } catch (...) {
      RecordUnlocated("panic: unknown exception");
    }
  }
  return Complete(abort);
}

Handoff Test::Complete(Test* abort) {
  {
    // Run calls from other threads must end before the scenario does.
    std::unique_lock<std::mutex> lock(mu_);
    returned_ = true;
    waiter_.Wait(run_->scheduler(), lock, [&] { return active_runs_ == 0; });
  }
  if (parent_ != nullptr && Failed()) run_->CountFailure();
  std::vector<std::pair<std::uint64_t, Test*>> parallel;
  bool is_parallel = false;
  bool has_sub = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    duration_ += Clock::now() - start_;
    is_parallel = parallel_;
    has_sub = has_sub_;
    for (Test* child : parallel_children_) parallel.emplace_back(0, child);
    pending_ = parallel.size();
  }
  for (auto& [ticket, child] : parallel) {
    std::lock_guard<std::mutex> lock(child->mu_);
    ticket = child->ticket_;
  }
  if (!parallel.empty()) {
    // Free our slot while the parallel children run, then take one again.
    run_->ReleaseSlot();
    run_->MarkStopped(name_);
    run_->QueueForSlots(parallel);
    {
      std::unique_lock<std::mutex> lock(mu_);
      waiter_.Wait(run_->scheduler(), lock, [&] { return pending_ == 0; });
    }
    if (!is_parallel) run_->AcquireSlot(this);
  }
  if (parent_ == nullptr) return {};  // the root reports nothing itself
  run_->MarkStopped(name_);
  Report();
  // A parallel scenario gives its slot back only after its report is in
  // place, so that with -test.parallel 1 reports keep the running order.
  if (is_parallel && parallel.empty()) run_->ReleaseSlot();
  if (!has_sub) SetRan();
  if (is_parallel) {
    std::unique_lock<std::mutex> lock(parent_->mu_);
    Fiber* next = --parent_->pending_ == 0 ? parent_->waiter_.Take() : nullptr;
    return Handoff{std::move(lock), next};
  }
  std::unique_lock<std::mutex> lock(mu_);
  signal_ = abort != nullptr ? Signal::kAborted : Signal::kDone;
  abort_ = abort;
  Fiber* next = run_waiter_.Take();
  return Handoff{std::move(lock), next};
}

void Test::Report() {
  std::string status;
  std::string output;
  std::string dur;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    output.swap(output_);
    if (failed_) status = "FAIL";
    else if (verbose()) status = skipped_ ? "SKIP" : "PASS";
    if (status.empty()) return;
    dur = Seconds(duration_);
  }
  std::string text = base::Sprintf("--- %s: %s (%s)\n", status, name_, dur) + output;
  if (parent_->parent_ == nullptr || run_->options().test2json) {
    // Top level: straight to stdout. For test2json, sub-scenarios too, so
    // that the event stream shows each result as it happens. For our own
    // event stream the line keeps the indentation it has in the verbose
    // report, four blanks per level, which readers of that stream show;
    // plain -test.v=test2json keeps it flush left for other converters,
    // which take an indented result for one nested under a held one.
    if (run_->options().indent_marked_results) {
      for (const Test* t = parent_; t->parent_ != nullptr; t = t->parent_) text = Indent(text);
    }
    if (verbose()) {
      run_->Updatef(name_, text);
    } else {
      run_->Write(text);
    }
  } else {
    parent_->AppendOutput(Indent(text));
  }
}

namespace {

// Ends the process with Go's timeout report unless Disarm comes first.
class Alarm {
 public:
  Alarm(std::int64_t timeout_ns, std::function<std::vector<std::string>()> running)
      : timeout_ns_(timeout_ns), running_(std::move(running)) {
    if (timeout_ns_ > 0) thread_ = std::thread([this] { Watch(); });
  }
  ~Alarm() { Disarm(); }
  void Disarm() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    // Capped at 146 years: now() plus a timeout near INT64_MAX ns would overflow and fire at once.
    const std::chrono::nanoseconds wait(std::min(timeout_ns_, INT64_MAX / 2));
    if (cv_.wait_for(lock, wait, [&] { return disarmed_; })) return;
    std::string text = base::Sprintf("panic: test timed out after %s", FormatDuration(timeout_ns_));
    std::vector<std::string> list = running_();
    if (!list.empty()) {
      text += "\nrunning tests:";
      for (const std::string& entry : list) text += "\n\t" + entry;
    }
    text += "\n\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }

  std::int64_t timeout_ns_;
  std::function<std::vector<std::string>()> running_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace

namespace {

// Narrows `order` to this shard's scenarios when the environment asks for
// sharding, and touches TEST_SHARD_STATUS_FILE when it is set. Scenarios
// that -test.run/-test.skip drop are left out before counting, as
// GoogleTest counts. Returns 0, or 2 after one line on stderr when a
// variable is malformed or the status file cannot be touched: like a bad
// flag, a bad invocation, not a failing scenario.
// Shards of one total, run with the same -test.run/-test.skip, run every
// selected top-level scenario exactly once between them.
int keepShard(const base::EnvLookup& env, const Options& options, std::vector<DynamicScenario>& order) {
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
  std::vector<DynamicScenario> mine;
  std::int64_t position = 0;
  for (const DynamicScenario& s : order) {
    if (!matcher->FullName("", s.name).run) continue;
    if (shard->Owns(position++)) mine.push_back(s);
  }
  order = std::move(mine);
  return 0;
}

}  // namespace

// Go's default for -test.parallel is GOMAXPROCS: the CPUs the process may
// run on.
int DefaultParallel() { return base::UsableCpus(); }

int RunScenarios(std::span<const DynamicScenario> catalogue, const Options& options, std::FILE* out) {
  std::vector<DynamicScenario> order(catalogue.begin(), catalogue.end());
  if (int status = keepShard(base::ProcessEnv(), options, order); status != 0) return status;
  if (options.shuffle != "off") {
    std::int64_t seed = 0;
    if (options.shuffle == "on") {
      seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    } else {
      auto [ptr, ec] =
          ParseDecimalInt64(options.shuffle, seed);  // Go's strconv.ParseInt(s, 10, 64)
      if (ec != std::errc() || ptr != options.shuffle.data() + options.shuffle.size()) {
        std::fputs(base::Sprintf("testing: -shuffle should be \"off\", \"on\", or a valid integer: "
                                 "strconv.ParseInt: parsing %q: %s\n",
                                 options.shuffle,
                                 ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax")
                       .c_str(),
                   stderr);
        return 2;
      }
    }
    std::fprintf(out, "-test.shuffle %lld\n", static_cast<long long>(seed));
    std::fflush(out);
    base::Rand rng(seed);
    rng.Shuffle(static_cast<int>(order.size()), [&](int i, int j) { std::swap(order[i], order[j]); });
  }

  std::atomic<int> failures{0};
  std::atomic<bool> orphaned{false};
  bool ran = false;
  bool ok = true;
  // Every run and its scenarios stay until the end, so that a thread a
  // scenario started may still report on its handle (see runner.h).
  std::vector<std::unique_ptr<Run>> runs;
  std::vector<std::unique_ptr<Test>> roots;
  Scheduler scheduler(Scheduler::Limits{.threads = static_cast<std::int64_t>(options.parallel)});
  // The alarm reads the current iteration's running list.
  std::mutex current_mu;
  Run* current = nullptr;
  Alarm alarm(options.timeout_ns, [&] {
    std::lock_guard<std::mutex> lock(current_mu);
    return current != nullptr ? current->RunningList() : std::vector<std::string>{};
  });
  for (std::uint64_t i = 0; i < options.count; ++i) {
    if (options.failfast && failures.load() > 0) break;
    if (i > 0 && !ran) break;  // nothing matched the first time; nothing will
    std::string error;
    std::unique_ptr<Matcher> matcher = Matcher::New(options.run, options.skip, &error);
    if (matcher == nullptr) {
      std::fputs(base::Sprintf("testing: invalid regexp for %s\n", error).c_str(), stderr);
      return 1;
    }
    runs.push_back(std::make_unique<Run>(options, std::move(matcher), &failures, &orphaned, &scheduler, out));
    Run& run = *runs.back();
    roots.push_back(std::make_unique<Test>(&run, nullptr, ""));
    Test& root = *roots.back();
    {
      std::lock_guard<std::mutex> lock(current_mu);
      current = &run;
    }
    if (base::Error err = scheduler.RunMain([&] { return root.RunCatalogue(order); }, &root)) {
      std::fputs(base::Sprintf("testing: cannot run the scenarios: %v\n", err).c_str(), stderr);
      return 1;
    }
    {
      std::lock_guard<std::mutex> lock(current_mu);
      current = nullptr;
    }
    ran = ran || root.Ran();
    ok = ok && !root.Failed();
  }
  alarm.Disarm();
  if (!ran) {
    std::fflush(out);
    std::fputs("testing: warning: no tests to run\n", stderr);
  }
  if (orphaned.load()) ok = false;
  if (options.test2json) std::fputs("\x16", out);
  std::fputs(ok ? "PASS\n" : "FAIL\n", out);
  std::fflush(out);
  return ok ? 0 : 1;
}

}  // namespace internal

HelperScope::HelperScope(HelperScope&& other) noexcept
    : test_(std::exchange(other.test_, nullptr)), id_(other.id_) {}
HelperScope::~HelperScope() {
  if (test_ != nullptr) test_->PopHelper(id_);
}

void T::Report(Kind kind, std::string message, const std::source_location& loc) {
  test_->Record(kind == Kind::kFail, message, loc);
}
void T::Fail() { test_->Fail(); }
void T::FailNow() { test_->End(/*skip=*/false); }
void T::SkipNow() { test_->End(/*skip=*/true); }
bool T::Failed() const { return test_->Failed(); }
bool T::Skipped() const { return test_->Skipped(); }
const std::string& T::Name() const { return test_->name(); }
HelperScope T::Helper(std::source_location caller, std::source_location self) {
  return HelperScope(test_, test_->PushHelper(caller, self));
}
bool T::Run(std::string_view name, std::function<void(T&)> fn) { return test_->RunChild(name, std::move(fn)); }
void T::Parallel() { test_->Parallel(); }

namespace internal {
namespace {

// The program's name, as events and JUnit reports name it.
std::string ProgramName(const char* argv0) {
  std::string_view path = argv0 == nullptr ? "scenarios" : argv0;
  std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Everything after the command line: listing, or running the catalogue.
int ListOrRun(std::span<const DynamicScenario> catalogue, const Options& options) {
  if (options.list_given) {
    std::string error = CheckPattern(options.list);
    if (!error.empty()) {
      std::fputs(base::Sprintf("testing: invalid regexp in -test.list (%q): %s\n", options.list, error).c_str(),
                 stderr);
      return 1;
    }
    for (const DynamicScenario& s : catalogue) {
      if (MatchPattern(options.list, s.name)) std::printf("%s\n", std::string(s.name).c_str());
    }
    return 0;
  }
  return RunScenarios(catalogue, options, stdout);
}

}  // namespace
}  // namespace internal

namespace internal {
namespace {

// A command line that ends the program before anything runs: its text on
// stderr and its status; under -test.json as go test -json shows a test
// binary that did so, the text as output events and the package's result.
int EndEarly(const std::string& text, int status, bool json, const char* argv0) {
  if (!json) {
    std::fputs(text.c_str(), stderr);
    return status;
  }
  ResultsRequest request;
  request.json = true;
  return RunWithResults(request, ProgramName(argv0), [&] {
    std::fputs(text.c_str(), stderr);
    return status;
  });
}

int MainStatus(std::span<const DynamicScenario> catalogue, int argc, const char* const* argv) {
  Options options;
  options.parallel = DefaultParallel();
  ParseResult parsed = ParseFlags(argc, argv, options);
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  if (parsed.outcome == ParseResult::Outcome::kExit) {
    return EndEarly(parsed.stderr_text, parsed.status, options.json || JsonRequested(argc, argv), argv0);
  }
  if (options.parallel < 1) {
    return EndEarly("testing: -parallel can only be given a positive integer\n" +
                        Usage(argc > 0 ? argv[0] : "scenarios", DefaultParallel()),
                    2, options.json, argv0);
  }
  // Results for other tools: events and JUnit come from a run in a child
  // process, as go test -json makes them. The run is verbose (a JUnit report
  // needs every scenario's result), except that -test.json with an explicit
  // -test.v=false and no JUnit file shows only what the quiet report says:
  // the failures and the program's verdict, as go test -json -v=false does.
  // Verbose runs are marked for the event stream, plain when only a JUnit
  // file is asked for, so that the console shows the verbose report users
  // know.
  if (ResultsRequest results = RequestedResults(options, base::ProcessEnv()); results.Wanted()) {
    return RunWithResults(results, ProgramName(argv0), [&] {
      const bool quiet_events = results.json && options.verbose_given && !options.verbose &&
                                results.junit_path.empty();
      options.verbose = !quiet_events;
      options.test2json = options.verbose && (options.test2json || results.json);
      options.indent_marked_results = results.json;
      return ListOrRun(catalogue, options);
    });
  }
  return ListOrRun(catalogue, options);
}

}  // namespace
}  // namespace internal

int Main(std::span<const Scenario> catalogue, int argc, const char* const* argv) {
  std::vector<DynamicScenario> entries;
  entries.reserve(catalogue.size());
  for (const Scenario& s : catalogue) entries.push_back(DynamicScenario{std::string(s.name), s.func});
  return Main(std::span<const DynamicScenario>(entries), argc, argv);
}

int Main(std::span<const DynamicScenario> catalogue, int argc, const char* const* argv) {
  const int status = internal::MainStatus(catalogue, argc, argv);
  // A report that did not reach its reader is no verdict: one line and the
  // status of a bad invocation, whatever the scenarios did.
  if (base::Error err = base::FlushStandardOutput()) {
    std::fprintf(stderr, "testing: %s\n", err.Message().c_str());
    return 2;
  }
  return status;
}

}  // namespace runner
