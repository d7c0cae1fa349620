// clusterexplore sweep: many seeds on every core, the failures grouped by
// signature; with --guided, a plain prefix and then mutated draw tapes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "explore/cex.h"
#include "explore/command.h"
#include "explore/corpus.h"
#include "explore/coverage.h"
#include "explore/guided.h"
#include "explore/progress.h"
#include "explore/report.h"
#include "explore/results.h"
#include "explore/run.h"
#include "explore/shrink.h"
#include "explore/sweep.h"

namespace explore {
namespace {

// Runs a set of seeds on one workload, groups the failures by signature and reports them as text,
// with JSON Lines, coverage and corpus entries on request. runSweep does the plain sweep and hands
// over to sweepGuided for --guided. Both gather failures through callbacks into the Summary of a
// ResultsFile, and both use sweepOutput in the order Start, Record, Stop, Commit, WritePage. A
// first signal only asks the runs to stop, so an interrupted sweep still commits its results and
// prints a report. Corpus entries come last and are skipped after an interrupt.
base::Error runSweep(const Context& ctx, const Args& a, int& status);

}  // namespace

const Command kSweepCommand{
    .name = "sweep",
    .usage = "sweep WORKLOAD --seeds A:B|LIST [flags] [knobs]",
    .summary = "run many seeds on every core and print the failures grouped by signature",
    .options =
        {{"seeds", "A:B|LIST", "seeds to run: A <= seed < B, or a list such as 8,10,25 (ranges may be listed too)"},
         {"jobs", "N", "threads to run seeds on (default: every core)"},
         {"json", "FILE", "also write JSON Lines results: one record per failing seed, a summary last"},
         {"shard", "I/N", "run shard I of N (the seeds whose position in the list is I modulo N)"},
         {"shards", "N", "run shard $JOB_COMPLETION_INDEX of N (a Kubernetes Indexed Job)"},
         {"check-determinism", "", "run each seed twice on different threads and compare trace hashes"},
         {"fail-on-refusal", "",
          "exit 1 also when the model only refused a step (by default only a broken property does)"},
         {"fail-on-inconclusive", "",
          "exit 1 also when a limit (--max-events, --max-time) cut a run short before its workload's events ran out"},
         {"corpus", "DIR", "shrink the first seed of each signature DIR does not hold yet and add it to DIR"},
         {"quiet", "", "no progress line on standard error"},
         {"coverage", "", "also report what the runs reached: distinct states, role x event, fences, promotions, ..."},
         {"coverage-html", "FILE", "write that coverage and its saturation curve as an HTML page (implies --coverage)"},
         {"guided", "",
          "explorer: after a plain prefix, run mutated draw tapes of the runs that reached new coverage (implies "
          "--coverage)"},
         {"guided-prefix", "N",
          "with --guided: the runs that walk their seeds plainly first (default: a twentieth of --seeds)"},
         {"output", "DIR",
          "with --guided: write each signature's first failing mutated walk into DIR as a counterexample file (also -o "
          "DIR); default: print it"}},
    .takesKnobs = true,
    .notes =
        "Without --shard or --shards, Bazel's TEST_TOTAL_SHARDS and TEST_SHARD_INDEX (touching\n"
        "TEST_SHARD_STATUS_FILE), else GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX pick the shard.\n"
        "The report on standard output holds no times: the same bytes for any --jobs or sharding.\n"
        "--guided spends the --seeds budget (B-A runs) in one process, so it takes no shard and no\n"
        "--check-determinism; run i is named by the i-th seed, whose generator draws past a mutated tape's end.\n"
        "A failure first seen in a mutated walk is written as a counterexample that replay --file runs.\n",
    .run = runSweep};

// Turns each listed walk into a counterexample and notes in s.Replays how to run it, which is why
// callers run this before FormatReport. With dir null the text is appended to printed, for the
// caller to show after the report; otherwise it goes to a file in dir and printed is left alone.
// The first error ends the loop, and files written before it stay.
base::Error WriteWalks(const Context& ctx, const Workload& w, const Knobs& k, const Walks& walks,
                       const std::string* dir, SweepSummary& s, std::string& printed) {
  for (const GuidedFailure& f : walks.listed) {
    auto [cex, err] = GuidedCounterexample(w, k, f);
    if (err) return err;
    const std::string text = FormatCounterexample(cex);
    const std::int64_t seed = f.Outcome.Seed;
    if (dir == nullptr) {
      // No file exists in this case, so the command names a literal FILE that the reader has to
      // save first.
      s.Replays[seed] = base::Sprintf("save the counterexample of seed %d printed below and run: %s replay --file FILE",
                                      seed, ctx.program);
      printed += base::Sprintf("\ncounterexample of seed %d (a mutated walk):\n%s", seed, text);
      continue;
    }
    // Trailing slashes are cut so that out// gives out/seed-8.cex. The size test keeps a lone /
    // from shrinking to an empty name.
    std::string folder = *dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The name depends on the seed alone, so a later sweep into the same folder writes to the same
    // path when that seed is listed again.
    const std::string path = base::Sprintf("%s/seed-%d.cex", folder, seed);
    if (base::Error writeErr = base::WriteOutput(path, text)) return writeErr;
    s.Replays[seed] = ctx.program + " replay --file " + ShellWord(path);
  }
  return {};
}

namespace {

// What a plain and a guided sweep share around their runs: the results file
// (records as failures are found, the summary last), the progress line, the
// coverage page and the closing line of an interrupted sweep.
class sweepOutput {
 public:
  // Checks --coverage-html, opens --json, and starts the progress line
  // unless --quiet. Errors: an unwritable output; no thread for the line.
  base::Error Start(const Context& ctx, const Args& a) {
    // Kept because Interrupted is called without a Context and still has to write to this stream.
    err_ = ctx.err;
    json_ = FindOption(a, "json");
    coverageHtml_ = FindOption(a, "coverage-html");
    if (coverageHtml_ != nullptr) {
      // The page is written after the whole sweep, so a bad path is caught now rather than once
      // the runs are done.
      if (base::Error err = base::CheckWritable(*coverageHtml_)) return err;
    }
    // Results go to the file as the sweep finds them: a sweep stopped by a
    // signal keeps what ran, and memory does not grow with the failures.
    if (json_ != nullptr) {
      base::Error err;
      // std::tie assigns to the member results_; a structured binding would make a new local file
      // that closes at the end of this block.
      std::tie(results_, err) = base::OutputFile::Open(*json_);
      if (err) return err;
    }
    // Set whether or not there is a progress line, because Stop measures from it when --quiet
    // leaves reporter_ empty.
    start_ = std::chrono::steady_clock::now();
    if (FindOption(a, "quiet") == nullptr) {
      // A terminal gets an update every 200 ms. Output into a file or pipe gets one every 5
      // seconds, so that a log does not fill with progress lines.
      const bool terminal = ::isatty(::fileno(ctx.err)) != 0;
      try {
        reporter_.emplace(Counters, ctx.err, terminal,
                          terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000));
      } catch (const std::system_error& e) {
        return base::Errorf("cannot start the progress thread: %s", e.code().message());
      }
    }
    return {};
  }

  // Tells whether a coverage page was asked for. --coverage alone does not count here, so runSweep
  // tests that flag separately.
  bool Covering() const { return coverageHtml_ != nullptr; }
  // Lets callers skip building a record that Record would drop anyway.
  bool Recording() const { return json_ != nullptr; }

  // A failure's record; a write error sticks until Commit.
  void Record(const std::string& record) {
    if (json_ != nullptr) (void)results_.Write(record);
  }

  // Stops the progress line. Returns the seconds the sweep took.
  double Stop() {
    return reporter_ ? reporter_->Stop()
                     : std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  // Writes file's summary record last and puts the results file in place.
  base::Error Commit(const ResultsFile& file) {
    // Call this after Stop: the summary record is made from file, whose Figures hold the seconds
    // that Stop returns.
    if (json_ == nullptr) return {};
    (void)results_.Write(SummaryRecord(file));
    return results_.Commit();
  }

  // The coverage page, when one was asked for.
  base::Error WritePage(const SweepSummary& s, const Coverage& covered) const {
    if (coverageHtml_ == nullptr) return {};
    const std::string title =
        base::Sprintf("clusterexplore sweep %s --seeds %s%s: coverage", s.W->Name, s.Seeds.Text(), s.Guided);
    return base::WriteOutput(*coverageHtml_, covered.Page(title));
  }

  // After the report of an interrupted sweep: says so on standard error and
  // returns the exit status of the signal. ran names what the report covers.
  int Interrupted(int signal, std::string_view ran) const {
    std::fprintf(err_, "clusterexplore: interrupted by %s: the report%s %s\n", signal == SIGTERM ? "SIGTERM" : "SIGINT",
                 json_ != nullptr ? " and the results file cover" : " covers", std::string(ran).c_str());
    // The signal's number is added to kExitSignal, so the status tells SIGINT from SIGTERM. A
    // signal of 0 counts as SIGINT, in the message as in the status.
    return kExitSignal + (signal != 0 ? signal : SIGINT);
  }

  Progress Counters;

 private:
  std::FILE* err_ = nullptr;
  const std::string* json_ = nullptr;
  const std::string* coverageHtml_ = nullptr;
  base::OutputFile results_;
  // Members are destroyed in reverse order of declaration, so the reporter goes before the
  // Counters it was given. Keep it declared after them.
  std::optional<ProgressReporter> reporter_;
  std::chrono::steady_clock::time_point start_;
};

// Adds the shrunk first seed of every signature of s that the corpus dir
// does not hold yet, one line each; a first failure that walks keeps whole
// shrinks from its draws.
base::Error addToCorpus(const Context& ctx, const std::string& dir, const SweepSummary& s,
                        const Walks* walks = nullptr) {
  std::vector<Signature> known;
  std::error_code missing;
  // A folder that does not exist counts as an empty corpus. The error_code overload keeps exists
  // from throwing.
  if (std::filesystem::exists(dir, missing)) {
    auto [entries, err] = ReadCorpus(dir, ctx.catalog);
    if (err) return err;
    for (const CorpusEntry& e : entries) {
      // Signatures are compared within one workload only. The test is on the address, so both
      // sides must come from the same catalogue.
      if (e.Cex.W == s.W) known.push_back(e.Cex.Expect);
    }
  }
  for (const FailureGroup* g : s.Failures.Groups()) {
    const SeedOutcome& o = g->First;
    if (std::find(known.begin(), known.end(), o.Signature) != known.end()) continue;
    // Noted before shrinking, so a signature is shrunk at most once in a call.
    known.push_back(o.Signature);
    Counterexample cex;
    cex.W = s.W;
    cex.K = s.K;
    cex.Seed = o.Seed;
    // A mutated walk cannot be rebuilt from its seed, so its draws go along. Without walks, or for
    // a seed they do not hold, Draws stays empty and the seed's own run is shrunk.
    if (const GuidedFailure* f = walks != nullptr ? walks->Find(o.Seed) : nullptr) cex.Draws = {f->Draws};
    std::string sizes;
    // The 0 turns the seed search off, so it is this seed's run that gets shrunk and not a smaller
    // one found under another seed.
    if (base::Error err = s.W->Runs->Shrink(ShrinkLimits{kDefaultShrinkAttempts, 0}, cex, sizes)) return err;
    bool existed = false;
    auto [path, err] = AddToCorpus(dir, cex, existed);
    if (err) return err;
    ctx.Print(base::Sprintf("corpus: %s %s (seed %d: %s)\n", existed ? "already holds" : "added", path, o.Seed,
                            o.Signature.String()));
  }
  return {};
}

// sweep --guided: the budget of --seeds, a plain prefix and then mutated
// tapes (explore/guided.h), reported as a sweep with coverage, and each
// signature's first mutated failure written as a counterexample.
base::Error sweepGuided(const Context& ctx, const Args& a, const Workload& w, const Knobs& k, const SeedRun& run,
                        int& status) {
  const SeedSet& seeds = run.seeds;
  // Models are told apart by address: draw tapes exist for the explorer's model, and a workload on
  // another one has nothing to mutate.
  if (w.Runs != &kExplorerModel) {
    return base::Errorf("--guided mutates the explorer's draw tapes; %s runs the simulator: sweep it without --guided",
                        w.Name);
  }
  if (FindOption(a, "check-determinism") != nullptr) {
    return base::Errorf("--guided takes no --check-determinism: its runs are not the seeds' own walks");
  }
  // Later guided runs follow from earlier ones, so a shard could not work out its part without
  // running the rest.
  if (run.shard.total > 1) return base::Errorf("--guided runs its whole budget in one process: it takes no shard");
  GuidedOptions opts;
  opts.Jobs = run.jobs;
  opts.Prefix = DefaultGuidedPrefix(seeds.size());
  if (const std::string* p = FindOption(a, "guided-prefix")) {
    // A prefix of 0 is accepted, and one equal to the number of seeds leaves no budget for mutated
    // tapes.
    if (base::Error err = ParseIntFlag<std::int64_t>("guided-prefix", *p, 0, seeds.size(), opts.Prefix)) return err;
  }
  const std::string* dir = FindOption(a, "output");
  if (dir != nullptr) {
    if (base::Error err = OutputFolder(*dir)) return err;
  }
  sweepOutput out;
  // Started after the checks above, so a refused command line opens no results file and starts no
  // progress thread.
  if (base::Error err = out.Start(ctx, a)) return err;
  ResultsFile file;
  // A reference into file: what onFailure adds to s is what Commit later writes in the summary
  // record.
  SweepSummary& s = file.Summary;
  s.W = &w;
  s.K = k;
  s.Seeds = seeds;
  s.Guided = " --guided";
  // The prefix is named only when it differs from the default, so spelling out the default gives
  // the same report as leaving the flag out.
  if (opts.Prefix != DefaultGuidedPrefix(seeds.size())) s.Guided += base::Sprintf(" --guided-prefix %d", opts.Prefix);
  file.Shard = run.shard;
  Walks walks;
  const auto onFailure = [&](GuidedFailure& f) {
    s.Failures.Add(f.Position, f.Outcome);
    if (out.Recording()) {
      const std::vector<int> none;
      // A plain walk is given back by its seed, so its record carries no draws; a mutated one
      // needs them to be replayed after a merge.
      out.Record(FailureRecord(w, k, f.Outcome, f.Mutated ? f.Draws : none));
    }
    // This must stay the last step, since f is moved from and the lines above still read its
    // outcome and draws.
    walks.Add(std::move(f));
  };

  GuidedResult r;
  int signal = 0;
  {
    // The scope covers the commit as well as the runs. The signal is read while the scope is alive
    // and kept in the outer variable for the exit status.
    const base::InterruptScope interrupt;
    opts.Stop = &interrupt.Flag();
    try {
      r = GuidedSweep(k, seeds, opts, out.Counters, onFailure);
    } catch (const std::system_error& e) {
      return base::Errorf("cannot start the sweep's threads: %s", e.code().message());
    }
    signal = interrupt.Signal();
    const double elapsed = out.Stop();
    s.SeedsRun = r.Runs;
    file.Interrupted = r.Interrupted;
    file.Figures = {run.jobs, elapsed};
    // Only a pointer is stored, so r is declared outside this block and has to live until Commit
    // has used it.
    file.Covered = &r.Covered;
    file.Guided = GuidedFigures{opts.Prefix, r.Mutated, r.Pool, r.Admitted};
    if (base::Error err = out.Commit(file)) return err;
  }
  if (r.Interrupted) {
    s.Partial = base::Sprintf(
        "seeds %s: interrupted after %d of %d runs; a guided sweep's later runs follow from its "
        "earlier ones, so run it again whole",
        seeds.Text(), r.Runs, seeds.size());
  }
  std::string printed;
  if (base::Error err = WriteWalks(ctx, w, k, walks, dir, s, printed)) return err;
  if (base::Error err = out.WritePage(s, r.Covered)) return err;
  ctx.Print(FormatReport(s, ctx.program) + "\n" + r.Covered.Report());
  ctx.Print(
      base::Sprintf("guided: %d runs: %d walked their seeds, %d mutated tapes; %d runs reached new coverage, "
                    "%d of them in the pool at the end\n",
                    r.Runs, r.Runs - r.Mutated, r.Mutated, r.Admitted, r.Pool));
  ctx.Print(printed);
  status = ReportStatus(s, FindOption(a, "fail-on-refusal") != nullptr);
  if (r.Interrupted) {
    // The signal's status replaces the one from the failures, and returning here skips the corpus,
    // whose shrinking would start new runs.
    status = out.Interrupted(signal, "the runs made");
    return {};
  }
  if (const std::string* corpusDir = FindOption(a, "corpus")) return addToCorpus(ctx, *corpusDir, s, &walks);
  return {};
}

// Reads the workload, knobs and seeds that both kinds of sweep need, then either hands over to
// sweepGuided or runs the seeds through Sweep. The hooks fill the summary, the results file and
// the coverage while the sweep goes on; the report is built once it has ended.
base::Error runSweep(const Context& ctx, const Args& a, int& status) {
  const Workload* w = nullptr;
  Knobs k;
  if (base::Error err = WorkloadAndKnobs(ctx, kSweepCommand, a, w, k)) return err;
  SeedRun run;
  if (base::Error err = SeedRunFor(a, run)) return err;
  if (FindOption(a, "guided") != nullptr) return sweepGuided(ctx, a, *w, k, run, status);
  // Reached only without --guided, where these flags would have no effect; they are refused rather
  // than ignored.
  for (const char* flag : {"guided-prefix", "output"}) {
    if (FindOption(a, flag) != nullptr) return base::Errorf("--%s is for --guided sweeps", flag);
  }
  const SeedSet& seeds = run.seeds;
  const bool check = FindOption(a, "check-determinism") != nullptr;
  sweepOutput out;
  if (base::Error err = out.Start(ctx, a)) return err;
  ResultsFile file;
  SweepSummary& s = file.Summary;
  s.W = w;
  s.K = k;
  s.Seeds = seeds;
  s.CheckDeterminism = check;
  file.Shard = run.shard;
  SweepHooks hooks;
  hooks.OnFailure = [&](std::int64_t position, SeedOutcome& o) {
    // A run cut short by a limit is kept apart from the failures, with a record kind of its own.
    // ReportStatus is told separately whether such runs should fail the sweep.
    if (o.Inconclusive()) {
      s.Inconclusive.Add(position, o);
      if (out.Recording()) out.Record(InconclusiveRecord(*w, k, o));
      return;
    }
    s.Failures.Add(position, o);
    if (out.Recording()) out.Record(FailureRecord(*w, k, o));
  };

  const bool coverage = out.Covering() || FindOption(a, "coverage") != nullptr;
  Coverage total;
  // Each run is watched as it runs, and folded in seed order as the sweep
  // hands it back: the same coverage for any --jobs, and no record kept
  // per seed.
  if (coverage) {
    // The total is this shard's share, not the whole list: 9 seeds over 3 shards give 3.
    total.Expect(OwnedCount(seeds.size(), run.shard));
    hooks.OnRun = [&total](std::int64_t, SeedOutcome& o) {
      if (o.Reached) total.Add(*o.Reached);
      o.Reached.reset();
    };
  }
  const Workload& wl = *w;
  SweepResult result;
  int signal = 0;
  {
    // The first SIGINT or SIGTERM stops the sweep; a second ends it at once.
    const base::InterruptScope interrupt;
    hooks.Stop = &interrupt.Flag();
    result = Sweep(
        seeds, run.shard, run.jobs, check,
        [&](std::int64_t seed, bool hash) {
          if (!coverage) return RunSeed(wl, k, seed, hash);
          // The sweep's threads call this, so it only reads what it shares with other runs and
          // gives each run a RunCoverage of its own. The outcome carries that record to OnRun,
          // which adds it to total.
          auto reached = std::make_shared<RunCoverage>();
          SeedOutcome o = RunSeed(wl, k, seed, hash, reached.get());
          o.Reached = std::move(reached);
          return o;
        },
        out.Counters, hooks);
    signal = interrupt.Signal();
    if (result.Err) return result.Err;  // the temporary goes with `out`
    const double elapsed = out.Stop();
    s.SeedsRun = result.SeedsRun;
    file.Interrupted = result.Interrupted;
    file.Figures = {run.jobs, elapsed};
    if (coverage) file.Covered = &total;
    // The results file is put in place before the report is formatted, so a later failure to write
    // the page does not lose it.
    if (base::Error err = out.Commit(file)) return err;
  }
  if (run.shard.total > 1) s.Partial = ShardsText(seeds.Text(), {run.shard.index}, run.shard.total);
  if (result.Interrupted) {
    // A shard can also be interrupted, and then both notes appear, joined by "; ".
    s.Partial += (s.Partial.empty() ? "" : "; ") + InterruptedText(seeds, run.shard, result.SeedsRun);
  }
  if (coverage) {
    // The page comes before the printout, so an unwritable page returns its error with no report
    // printed.
    if (base::Error err = out.WritePage(s, total)) return err;
    ctx.Print(FormatReport(s, ctx.program) + "\n" + total.Report());
  } else {
    ctx.Print(FormatReport(s, ctx.program));
  }
  status = ReportStatus(s, FindOption(a, "fail-on-refusal") != nullptr,
                        FindOption(a, "fail-on-inconclusive") != nullptr);
  if (result.Interrupted) {
    status = out.Interrupted(signal, "the seeds that ran");
    return {};
  }
  // status is already set from the failures; adding to the corpus can return an error but does not
  // change it.
  if (const std::string* dir = FindOption(a, "corpus")) return addToCorpus(ctx, *dir, s);
  return {};
}

}  // namespace
}  // namespace explore
