// The runner's machinery, modelled on Go's testing package so that its
// output is Go's byte for byte (elapsed times aside):
//   - every scenario is a Test with a handle T; sub-scenarios run on threads
//     of their own, and Run waits until the child ends or turns parallel;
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
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/rand.h"
#include "runner/internal.h"
#include "runner/results.h"

namespace runner {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

// Thrown by FailNow and SkipNow to leave a scenario; caught only by the
// runner, at the bottom of the scenario's thread.
struct EndScenario {};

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

// A one-shot signal between two threads.
class Latch {
 public:
  void Set(bool value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = value;
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return set_; });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  bool value_ = false;
};

}  // namespace

// State shared by every scenario of one run (one -test.count iteration),
// plus what lives across iterations (failures for -test.failfast, the
// running list for -test.timeout).
class Run {
 public:
  Run(const Options& options, Matcher* matcher, std::atomic<int>* failures)
      : options_(options), matcher_(matcher), failures_(failures) {}

  const Options& options() const { return options_; }
  Matcher& matcher() { return *matcher_; }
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

  // The parallel slots. A scenario that runs holds one, and its sequential
  // sub-scenarios run under it. A parallel scenario takes one after its
  // parent returned. When the parent returns it queues its parallel children
  // in the order they declared themselves parallel, and slots go to the
  // queue's front, so -test.parallel 1 runs them in a fixed order.
  std::uint64_t TakeTicket() {
    std::lock_guard<std::mutex> lock(slot_mu_);
    return next_ticket_++;
  }
  void Queue(const std::vector<std::uint64_t>& tickets) {
    std::lock_guard<std::mutex> lock(slot_mu_);
    ready_.insert(tickets.begin(), tickets.end());
    slot_cv_.notify_all();
  }
  void Acquire(std::uint64_t ticket) {
    std::unique_lock<std::mutex> lock(slot_mu_);
    slot_cv_.wait(lock, [&] { return running_ < options_.parallel && *ready_.begin() == ticket; });
    ready_.erase(ready_.begin());
    ++running_;
    slot_cv_.notify_all();
  }
  void AcquireNow() {  // for the sequential scenario that resumes after its children
    std::unique_lock<std::mutex> lock(slot_mu_);
    slot_cv_.wait(lock, [&] { return running_ < options_.parallel; });
    ++running_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(slot_mu_);
    --running_;
    slot_cv_.notify_all();
  }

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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  const Options& options_;
  Matcher* matcher_;
  std::atomic<int>* failures_;
  std::mutex out_mu_;
  std::string last_name_;
  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int running_ = 1;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> ready_;  // queued tickets of parallel scenarios whose parents returned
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
  void Fail() {
    // Go fails every ancestor with the child: a parent passes only when all
    // of its sub-scenarios do.
    for (Test* t = this; t != nullptr; t = t->parent_) {
      std::lock_guard<std::mutex> lock(t->mu_);
      t->failed_ = true;
    }
  }
  void Skip() {
    std::lock_guard<std::mutex> lock(mu_);
    skipped_ = true;
  }

  void Record(bool failure, std::string message, const std::source_location& where) {
    std::source_location loc = where;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!helpers_.empty()) loc = helpers_.front();
    }
    if (failure) Fail();
    RecordText(Decorate(message, &loc));
  }
  void RecordUnlocated(std::string message) {
    Fail();
    RecordText(Decorate(message, nullptr));
  }

  void PushHelper(const std::source_location& caller) {
    std::lock_guard<std::mutex> lock(mu_);
    helpers_.push_back(caller);
  }
  void PopHelper() {
    std::lock_guard<std::mutex> lock(mu_);
    helpers_.pop_back();
  }

  bool RunChild(std::string_view subname, std::function<void(T&)> fn);
  void Parallel();

  // Runs fn as this scenario's body on the calling thread, then completes
  // the scenario: waits for parallel children, reports, signals the parent.
  void Execute(const std::function<void(T&)>& fn);

  // Root only: completes the run after the catalogue loop.
  void FinishRoot() { Complete(); }

 private:
  void RecordText(const std::string& text) {
    if (verbose()) {
      run_->Printf(name_, text);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    output_ += text;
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
  void Complete();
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
  std::string output_;        // kept messages and children's reports
  std::vector<std::source_location> helpers_;
  Clock::duration duration_{};
  Clock::time_point start_ = Clock::now();

  // Parent/child hand-over (owned by the parent, used by both threads).
  Latch signal_;              // child -> parent: paused for Parallel, or done
  Latch done_;                // child -> parent: completely finished
  std::mutex barrier_mu_;
  std::condition_variable barrier_cv_;
  bool barrier_open_ = false; // parent's function has returned
  std::vector<std::unique_ptr<Test>> children_;
  std::vector<Test*> parallel_children_;
  std::thread thread_;        // runs this scenario; started and joined by the parent
  std::uint64_t ticket_ = 0;  // place in the queue for a parallel slot
};

bool Test::RunChild(std::string_view subname, std::function<void(T&)> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    has_sub_ = true;
  }
  Matcher::Decision decision = run_->matcher().FullName(parent_ == nullptr ? "" : name_, subname);
  if (!decision.run || run_->ShouldFailFast()) return true;

  Test* child = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    children_.push_back(std::make_unique<Test>(run_, this, decision.name));
    child = children_.back().get();
  }
  if (verbose()) run_->Updatef(child->name_, base::Sprintf("=== RUN   %s\n", child->name_));
  run_->MarkRunning(child->name_);
  child->thread_ = std::thread([child, fn = std::move(fn)] { child->Execute(fn); });
  child->signal_.Wait();
  bool paused = false;
  {
    std::lock_guard<std::mutex> lock(child->mu_);
    paused = child->parallel_;
  }
  if (!paused) child->thread_.join();  // it has finished; a parallel one is joined by Complete
  return !child->Failed();
}

void Test::Parallel() {
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    again = parallel_;
    parallel_ = true;
    duration_ += Clock::now() - start_;
  }
  if (again) {
    RecordUnlocated("testing: t.Parallel called multiple times");
    throw EndScenario{};
  }
  {
    std::lock_guard<std::mutex> lock(parent_->mu_);
    parent_->parallel_children_.push_back(this);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ticket_ = run_->TakeTicket();
  }
  if (verbose()) run_->Updatef(name_, base::Sprintf("=== PAUSE %s\n", name_));
  run_->MarkStopped(name_);
  signal_.Set(true);  // the parent's Run returns now
  {
    std::unique_lock<std::mutex> lock(parent_->barrier_mu_);
    parent_->barrier_cv_.wait(lock, [&] { return parent_->barrier_open_; });
  }
  run_->Acquire(ticket_);
  if (verbose()) run_->Updatef(name_, base::Sprintf("=== CONT  %s\n", name_));
  run_->MarkRunning(name_);
  std::lock_guard<std::mutex> lock(mu_);
  start_ = Clock::now();
}

void Test::Execute(const std::function<void(T&)>& fn) {
  start_ = Clock::now();
  try {
    fn(handle_);
  } catch (const EndScenario&) {
    // FailNow or SkipNow: the verdict is already recorded.
  } catch (const std::exception& e) {
    RecordUnlocated(base::Sprintf("panic: %s", e.what()));
  } catch (...) {
    RecordUnlocated("panic: unknown exception");
  }
  Complete();
}

void Test::Complete() {
  if (parent_ != nullptr && Failed()) run_->CountFailure();
  {
    std::lock_guard<std::mutex> lock(mu_);
    duration_ += Clock::now() - start_;
  }
  std::vector<Test*> parallel;
  bool is_parallel = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    parallel = parallel_children_;
    is_parallel = parallel_;
  }
  if (!parallel.empty()) {
    // Free our slot while the parallel children run, then take one again.
    run_->Release();
    run_->MarkStopped(name_);
    std::vector<std::uint64_t> tickets;
    for (Test* child : parallel) {
      std::lock_guard<std::mutex> lock(child->mu_);
      tickets.push_back(child->ticket_);
    }
    run_->Queue(tickets);
    {
      std::lock_guard<std::mutex> lock(barrier_mu_);
      barrier_open_ = true;
    }
    barrier_cv_.notify_all();
    for (Test* child : parallel) {
      child->done_.Wait();
      child->thread_.join();
    }
    if (!is_parallel) run_->AcquireNow();
  }
  if (parent_ == nullptr) return;  // the root reports nothing itself
  run_->MarkStopped(name_);
  Report();
  // A parallel scenario gives its slot back only after its report is in
  // place, so that with -test.parallel 1 reports keep the running order.
  if (is_parallel && parallel.empty()) run_->Release();
  bool has_sub = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    has_sub = has_sub_;
  }
  if (!has_sub) SetRan();
  done_.Set(true);
  signal_.Set(true);
}

void Test::Report() {
  std::string status;
  std::string output;
  std::string dur;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) status = "FAIL";
    else if (verbose()) status = skipped_ ? "SKIP" : "PASS";
    if (status.empty()) return;
    output.swap(output_);
    dur = Seconds(duration_);
  }
  std::string text = base::Sprintf("--- %s: %s (%s)\n", status, name_, dur) + output;
  if (parent_->parent_ == nullptr || run_->options().test2json) {
    // Top level: straight to stdout. For test2json, sub-scenarios too, so
    // that the event stream shows each result as it happens.
    if (verbose()) {
      run_->Updatef(name_, text);
    } else {
      run_->Write(text);
    }
  } else {
    parent_->AppendOutput(Indent(text));
  }
}

// Runs the catalogue once (one -test.count iteration); returns {ran, ok}.
std::pair<bool, bool> RunCatalogue(const std::vector<Scenario>& catalogue, Run& run) {
  Test root(&run, nullptr, "");
  for (const Scenario& scenario : catalogue) {
    root.RunChild(scenario.name, scenario.func);
  }
  root.FinishRoot();
  return {root.Ran(), !root.Failed()};
}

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
    if (cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns_), [&] { return disarmed_; })) return;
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

int DefaultParallel() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace internal

using internal::EndScenario;

HelperScope::HelperScope(HelperScope&& other) noexcept : test_(std::exchange(other.test_, nullptr)) {}
HelperScope::~HelperScope() {
  if (test_ != nullptr) test_->PopHelper();
}

void T::Report(Kind kind, std::string message, const std::source_location& loc) {
  test_->Record(kind == Kind::kFail, std::move(message), loc);
}
void T::Fail() { test_->Fail(); }
void T::FailNow() {
  test_->Fail();
  throw EndScenario{};
}
void T::SkipNow() {
  test_->Skip();
  throw EndScenario{};
}
bool T::Failed() const { return test_->Failed(); }
bool T::Skipped() const { return test_->Skipped(); }
const std::string& T::Name() const { return test_->name(); }
HelperScope T::Helper(std::source_location caller) {
  test_->PushHelper(caller);
  return HelperScope(test_);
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
int RunScenarios(std::span<const Scenario> catalogue, const Options& options) {
  if (options.list_given) {
    std::string error = CheckPattern(options.list);
    if (!error.empty()) {
      std::fputs(base::Sprintf("testing: invalid regexp in -test.list (%q): %s\n", options.list, error).c_str(),
                 stderr);
      return 1;
    }
    for (const Scenario& s : catalogue) {
      if (MatchPattern(options.list, s.name)) std::printf("%s\n", std::string(s.name).c_str());
    }
    return 0;
  }

  std::vector<Scenario> order(catalogue.begin(), catalogue.end());
  if (int status = KeepShard(base::ProcessEnv(), options, order); status != 0) return status;
  if (options.shuffle != "off") {
    std::int64_t seed = 0;
    if (options.shuffle == "on") {
      seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    } else {
      auto [ptr, ec] =
          std::from_chars(options.shuffle.data(), options.shuffle.data() + options.shuffle.size(), seed);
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
    std::printf("-test.shuffle %lld\n", static_cast<long long>(seed));
    std::fflush(stdout);
    base::Rand rng(seed);
    rng.Shuffle(static_cast<int>(order.size()), [&](int i, int j) { std::swap(order[i], order[j]); });
  }

  std::atomic<int> failures{0};
  bool ran = false;
  bool ok = true;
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
    Run run(options, matcher.get(), &failures);
    {
      std::lock_guard<std::mutex> lock(current_mu);
      current = &run;
    }
    auto [iteration_ran, iteration_ok] = RunCatalogue(order, run);
    {
      std::lock_guard<std::mutex> lock(current_mu);
      current = nullptr;
    }
    ran = ran || iteration_ran;
    ok = ok && iteration_ok;
  }
  alarm.Disarm();
  if (!ran) {
    std::fflush(stdout);
    std::fputs("testing: warning: no tests to run\n", stderr);
  }
  if (options.test2json) std::fputs("\x16", stdout);
  std::fputs(ok ? "PASS\n" : "FAIL\n", stdout);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace internal

int Main(std::span<const Scenario> catalogue, int argc, const char* const* argv) {
  using namespace internal;
  Options options;
  options.parallel = DefaultParallel();
  ParseResult parsed = ParseFlags(argc, argv, options);
  if (parsed.outcome == ParseResult::Outcome::kExit) {
    std::fputs(parsed.stderr_text.c_str(), stderr);
    return parsed.status;
  }
  if (options.parallel < 1) {
    std::fputs("testing: -parallel can only be given a positive integer\n", stderr);
    std::fputs(Usage(argc > 0 ? argv[0] : "scenarios", DefaultParallel()).c_str(), stderr);
    return 2;
  }
  // Results for other tools: events and JUnit come from a verbose run in a
  // child process, as go test -json makes them; marked for the event
  // stream, plain when only a JUnit file is asked for, so that the console
  // shows the verbose report users know.
  if (ResultsRequest results = RequestedResults(options, base::ProcessEnv()); results.Wanted()) {
    return RunWithResults(results, ProgramName(argc > 0 ? argv[0] : nullptr), [&] {
      options.verbose = true;
      options.test2json = options.test2json || results.json;
      return RunScenarios(catalogue, options);
    });
  }
  return RunScenarios(catalogue, options);
}

}  // namespace runner
