// The clusterexplore command line as a library: the program is this run
// over the default catalogue, and tests run it over catalogues of their own.
#include "explore/cli.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/cpus.h"
#include "base/file.h"
#include "base/format.h"
#include "base/integer.h"
#include "base/interrupt.h"
#include "base/shard.h"
#include "explore/cex.h"
#include "explore/check.h"
#include "explore/compare.h"
#include "explore/corpus.h"
#include "explore/coverage.h"
#include "explore/files.h"
#include "explore/guided.h"
#include "explore/progress.h"
#include "explore/report.h"
#include "explore/results.h"
#include "explore/run.h"
#include "explore/shrink.h"
#include "explore/sweep.h"
#include "explore/version.h"
#include "explore/workload.h"
#include "runner/runner.h"
#include "runview/view.h"

namespace explore {
namespace {


constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
// An interrupted sweep exits 128 + the signal, as a shell reports a process
// the signal ended: 130 for SIGINT, 143 for SIGTERM.
constexpr int kExitSignal = 128;
// Most threads a sweep starts: a bound in plain sight.
constexpr int kMaxJobs = 1024;

// Where one command line's output goes, and the workloads it knows.
struct Context {
  const Catalog& catalog;
  std::FILE* out;
  std::FILE* err;
  std::string program;  // as invoked, a shell word
  // Prints text as it is. A write error sticks to the stream, and
  // RunCommandLine reports it once at the end.
  void Print(const std::string& text) const { std::fwrite(text.data(), 1, text.size(), out); }
};

// ---- Flags -------------------------------------------------------------------

// The options of one subcommand besides the knobs of the workload table.
struct Option {
  std::string_view name;  // without dashes
  std::string_view arg;   // "" for a switch
  std::string_view help;
};

struct Command {
  std::string_view name;
  std::string_view usage;    // after "clusterexplore "
  std::string_view summary;  // one line
  std::vector<Option> options;
  bool takesKnobs;
  std::string_view notes = "";  // paragraphs after the flags
};

const Command kSweep{
    "sweep",
    "sweep WORKLOAD --seeds A:B|LIST [flags] [knobs]",
    "run many seeds on every core and print the failures grouped by signature",
    {{"seeds", "A:B|LIST", "seeds to run: A <= seed < B, or a list such as 8,10,25 (ranges may be listed too)"},
     {"jobs", "N", "threads to run seeds on (default: every core)"},
     {"json", "FILE", "also write JSON Lines results: one record per failing seed, a summary last"},
     {"shard", "I/N", "run shard I of N (the seeds whose position in the list is I modulo N)"},
     {"shards", "N", "run shard $JOB_COMPLETION_INDEX of N (a Kubernetes Indexed Job)"},
     {"check-determinism", "", "run each seed twice on different threads and compare trace hashes"},
     {"fail-on-refusal", "", "exit 1 also when the model only refused a step (by default only a broken property does)"},
     {"corpus", "DIR", "shrink the first seed of each signature DIR does not hold yet and add it to DIR"},
     {"quiet", "", "no progress line on standard error"},
     {"coverage", "", "also report what the runs reached: distinct states, role x event, fences, promotions, ..."},
     {"coverage-html", "FILE", "write that coverage and its saturation curve as an HTML page (implies --coverage)"},
     {"guided", "", "explorer: after a plain prefix, run mutated draw tapes of the runs that reached new coverage (implies --coverage)"},
     {"guided-prefix", "N", "with --guided: the runs that walk their seeds plainly first (default: a twentieth of --seeds)"},
     {"output", "DIR", "with --guided: write each signature's first failing mutated walk into DIR as a counterexample file (also -o DIR); default: print it"}},
    true,
    "Without --shard or --shards, Bazel's TEST_TOTAL_SHARDS and TEST_SHARD_INDEX (touching\n"
    "TEST_SHARD_STATUS_FILE), else GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX pick the shard.\n"
    "The report on standard output holds no times: the same bytes for any --jobs or sharding.\n"
    "--guided spends the --seeds budget (B-A runs) in one process, so it takes no shard and no\n"
    "--check-determinism; run i is named by the i-th seed, whose generator draws past a mutated tape's end.\n"
    "A failure first seen in a mutated walk is written as a counterexample that replay --file runs.\n"};
const Command kReplay{
    "replay",
    "replay WORKLOAD --seed N [knobs] | replay --file FILE [--variant NAME[,NAME]]",
    "run one seed or a saved counterexample and print its whole step log or trace",
    {{"seed", "N", "the seed to run"},
     {"file", "FILE", "a counterexample written by shrink -o"},
     {"html", "FILE", "also write the run as an HTML page"}},
    true,
    "With --file, --variant runs the counterexample under those variants instead of its own, and the\n"
    "last line says whether its failure is gone.\n"};
const Command kShrink{
    "shrink",
    "shrink WORKLOAD --seed N [-o FILE] [knobs] | shrink --file FILE [-o FILE]",
    "cut a failing seed down to a minimal counterexample with the same signature",
    {{"seed", "N", "the failing seed"},
     {"file", "FILE", "an explorer counterexample to shrink from its draws (a guided sweep's mutated walk, say)"},
     {"output", "FILE", "save the counterexample to FILE (also -o FILE); default: print it"},
     {"max-attempts", "N", "most runs the shrinker makes (default 100000)"},
     {"seed-search", "N", "simulator: first look for a smaller run among N seeds after --seed per write count (default 0: shrink the seed's own run)"},
     {"corpus", "DIR", "also add the counterexample to the corpus DIR, unless DIR holds its run already"}},
    true};
const Command kMerge{"merge",
                     "merge FILE...",
                     "print the report of one sweep over the union of several --json results files",
                     {{"fail-on-refusal", "", "exit 1 also when the model only refused a step"}},
                     false};
const Command kCompare{
    "compare",
    "compare WORKLOAD --seeds A:B|LIST [--variant NAME[,NAME]]... [flags] [knobs]",
    "run the same seeds under several protocol variants or settings and tabulate the failures side by side",
    {{"seeds", "A:B|LIST", "seeds to run in every column"},
     {"jobs", "N", "threads to run seeds on (default: every core)"},
     {"json", "FILE", "also write JSON Lines results: one record per column, a compare record last"},
     {"html", "FILE", "also write the table as an HTML page of bars"},
     {"shard", "I/N", "run shard I of N of every column"},
     {"shards", "N", "run shard $JOB_COMPLETION_INDEX of N (a Kubernetes Indexed Job)"},
     {"quiet", "", "no line per finished column on standard error"}},
    true,
    "Each --variant is one column (NAME,NAME combines variants in one column); the catalogue's protocol\n"
    "(\"none\") is always the first column, and without --variant every variant gets a column alone. A knob\n"
    "given more than once makes one column per value (with --variant, their cross product); a knob given\n"
    "once applies to every column. Cells read \"count (rate) first SEED\", \"new\" where the first column\n"
    "has none of that signature. Shard files merge with clusterexplore merge. Exit status 0 whatever the\n"
    "columns found (a comparison is not a verdict), 2 on bad usage or unwritable output.\n"};
const Command kVariants{"variants",
                        "variants",
                        "list the protocol variants, one a line: the name, then the rule it changes",
                        {},
                        false};
const Command kCorpus{"corpus",
                      "corpus run DIR [-test.v] [-test.run RE] [-test.json] [-test.junit FILE] ...",
                      "replay every counterexample of a corpus folder as a test, reported as the catalogues report",
                      {},
                      false,
                      "Each entry DIR/NAME.cex is the test TestCorpus/NAME. It passes while the run still fails as\n"
                      "the file expects, and fails when the failure is gone (\"fixed\": mark the entry \"expect pass\"\n"
                      "to keep it as a regression check) or fails another way. The flags are the catalogue programs'.\n"};
const Command kCheck{
    "check",
    "check explorer --depth N [flags]",
    "search every walk of the explorer up to N steps, breadth first, for each failure's shortest walk",
    {{"depth", "N", "steps to search from the explorer's starting cluster (1 to 64)"},
     {"jobs", "N", "threads to search on (default: every core)"},
     {"max-states", "N", "stop once N distinct states are found (default: no bound)"},
     {"max-memory", "MIB", "stop once the search's tables and stored states take MIB mebibytes (default: no bound)"},
     {"output", "DIR", "write each failure's shortest walk into DIR as a counterexample file (also -o DIR)"},
     {"fail-on-refusal", "", "exit 1 also when the model only refused a step (by default only a broken property does)"}},
    false,
    "States are told apart by a 64-bit fingerprint of the whole cluster state. The table's times\n"
    "and rates vary; the rest of the report is the same for any --jobs.\n"};
const Command* const kCommands[] = {&kSweep, &kReplay, &kShrink, &kMerge, &kCheck, &kCompare, &kVariants, &kCorpus};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;              // by name; switches hold ""
  std::vector<std::pair<std::string, std::string>> knobs;  // in command-line order
  bool help = false;
};

const Option* findOption(const Command& c, std::string_view name) {
  for (const Option& o : c.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Errors: an unknown flag, a switch given a value, a flag without its value.
base::Error parseArgs(const Command& c, std::span<const std::string> argv, Args& a) {
  bool flagsDone = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (flagsDone || arg.size() < 2 || arg[0] != '-') {
      a.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsDone = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    if (arg == "-o") {
      name = "output";
    } else if (arg.starts_with("--")) {
      arg.remove_prefix(2);
      const std::size_t eq = arg.find('=');
      name = std::string(arg.substr(0, eq));
      if (eq != std::string_view::npos) value = std::string(arg.substr(eq + 1));
    } else {
      return base::Errorf("unknown flag %s (see clusterexplore %s --help)", arg, c.name);
    }
    const Option* opt = findOption(c, name);
    const bool knob = opt == nullptr && c.takesKnobs && FindKnob(name) != nullptr;
    if (opt == nullptr && !knob) {
      return base::Errorf("unknown flag --%s (see clusterexplore %s --help)", name, c.name);
    }
    if (opt != nullptr && opt->arg.empty()) {
      if (value) return base::Errorf("flag --%s takes no value", name);
      a.options[name] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) return base::Errorf("flag --%s needs a value", name);
      value = argv[++i];
    }
    if (knob) {
      a.knobs.emplace_back(name, *value);
    } else {
      a.options[name] = *value;
    }
  }
  return {};
}

const std::string* option(const Args& a, std::string_view name) {
  auto it = a.options.find(std::string(name));
  return it == a.options.end() ? nullptr : &it->second;
}

// Errors: "invalid --%s %q: want an integer from %d to %d".
template <typename Int>
base::Error parseIntFlag(std::string_view flag, const std::string& text, Int lo, Int hi, Int& v) {
  return base::ParseBounded("--" + std::string(flag), text, lo, hi, v);
}

// The one workload named on the command line, and its knobs.
// Errors: a missing, extra or unknown workload; a knob's own.
base::Error workloadAndKnobs(const Context& ctx, const Command& c, const Args& a, const Workload*& w, Knobs& k) {
  if (a.positional.empty()) return base::Errorf("missing WORKLOAD (see clusterexplore %s --help)", c.name);
  if (a.positional.size() > 1) return base::Errorf("unexpected argument %q", a.positional[1]);
  w = ctx.catalog.Find(a.positional[0]);
  if (w == nullptr) {
    std::string names;
    for (const Workload& each : ctx.catalog.Workloads()) names += (names.empty() ? "" : ", ") + std::string(each.Name);
    return base::Errorf("unknown workload %q (one of: %s)", a.positional[0], names);
  }
  k = DefaultKnobs(*w);
  for (const auto& [name, value] : a.knobs) {
    if (base::Error err = SetKnob(*w, name, value, k)) return err;
  }
  return {};
}

base::Error seedFlag(const Args& a, std::int64_t& seed) {
  const std::string* text = option(a, "seed");
  if (text == nullptr) return base::Errorf("missing --seed N");
  return parseIntFlag<std::int64_t>("seed", *text, INT64_MIN, INT64_MAX, seed);
}

// ---- Help --------------------------------------------------------------------

std::string programHelp(const Catalog& catalog) {
  std::string out =
      "Usage: clusterexplore COMMAND [flags]\n\n"
      "Sweeps, replays and shrinks seeded runs of the cluster models beyond the\n"
      "catalogue's fixed seeds.\n\nCommands:\n";
  for (const Command* c : kCommands) out += base::Sprintf("  %-8s %s\n", c->name, c->summary);
  out += "\nWorkloads:\n";
  for (const Workload& w : catalog.Workloads()) out += base::Sprintf("  %-14s %s\n", w.Name, w.Summary);
  out +=
      "\nExit status: 0 when no run broke a property, 1 when one did (or, with --fail-on-refusal,\n"
      "when the model refused a step), 2 on bad usage or input, 130 or 143 for a sweep stopped by\n"
      "SIGINT or SIGTERM (it keeps what ran).\n"
      "Run 'clusterexplore COMMAND --help' for a command's flags.\n";
  return out;
}

std::string commandHelp(const Catalog& catalog, const Command& c) {
  std::string summary(c.summary);
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string out = base::Sprintf("Usage: clusterexplore %s\n\n%s.\n", c.usage, summary);
  if (!c.options.empty()) out += "\nFlags:\n";
  for (const Option& o : c.options) {
    const std::string flag = std::string(o.name == "output" ? "-o, --output" : "--" + std::string(o.name)) +
                             (o.arg.empty() ? "" : " " + std::string(o.arg));
    out += base::Sprintf("  %-22s %s\n", flag, o.help);
  }
  if (c.takesKnobs) {
    out += "\nKnobs (default per workload; a workload takes only the knobs listed for it):\n";
    for (const Knob& k : KnobTable()) {
      out += base::Sprintf("  %-22s %s\n", "--" + std::string(k.Name) + " " + std::string(k.Arg), k.Help);
      std::string defaults;
      for (const Workload& w : catalog.Workloads()) {
        if (Takes(w, k.Name)) {
          defaults += base::Sprintf("%s%s=%s", defaults.empty() ? "" : ", ", w.Name, k.Format(DefaultKnobs(w)));
        }
      }
      out += base::Sprintf("  %-22s default %s\n", "", defaults);
    }
  }
  if (!c.notes.empty()) out += "\n" + std::string(c.notes);
  return out;
}

// ---- sweep -------------------------------------------------------------------

// The shard to run: --shard I/N, else JOB_COMPLETION_INDEX with --shards N,
// else Bazel's or GoogleTest's variables, else the whole set.
base::Error shardFor(const Args& a, base::Shard& shard) {
  const std::string* shardText = option(a, "shard");
  const std::string* shards = option(a, "shards");
  if (shardText != nullptr && shards != nullptr) return base::Errorf("give --shard I/N or --shards N, not both");
  base::Error err;
  if (shardText != nullptr) {
    std::tie(shard, err) = base::ParseShardFlag(*shardText);
    return err;
  }
  const base::EnvLookup env = base::ProcessEnv();
  if (shards != nullptr) {
    std::int64_t total = 0;
    if ((err = parseIntFlag<std::int64_t>("shards", *shards, 1, INT64_MAX, total))) return err;
    const std::optional<std::string> index = env("JOB_COMPLETION_INDEX");
    if (!index) return base::Errorf("--shards N needs JOB_COMPLETION_INDEX (set by a Kubernetes Indexed Job)");
    std::tie(shard, err) = base::ShardFromIndex(*index, total, "JOB_COMPLETION_INDEX");
    return err;
  }
  std::optional<base::Shard> fromEnv;
  std::tie(fromEnv, err) = base::ShardFromEnv(env);
  shard = fromEnv ? *fromEnv : base::Shard{};
  return err;
}

// --jobs N, else every core.
base::Error jobsFor(const Args& a, int& jobs) {
  jobs = base::UsableCpus();
  const std::string* j = option(a, "jobs");
  return j != nullptr ? parseIntFlag("jobs", *j, 1, kMaxJobs, jobs) : base::Error();
}

// What a sweep or a comparison runs: --seeds, --jobs and the shard, whose
// status file (when the runner asks for one) is touched before anything runs.
struct seedRun {
  SeedSet seeds;
  int jobs = 1;
  base::Shard shard;
};
base::Error seedRunFor(const Args& a, seedRun& r) {
  const std::string* seedsText = option(a, "seeds");
  if (seedsText == nullptr) return base::Errorf("missing --seeds A:B or --seeds LIST");
  base::Error err;
  std::tie(r.seeds, err) = SeedSet::Parse(*seedsText);
  if (err) return err;
  if ((err = jobsFor(a, r.jobs))) return err;
  if ((err = shardFor(a, r.shard))) return err;
  if (!r.shard.status_file.empty()) return base::TouchShardStatusFile(r.shard.status_file);
  return {};
}

base::Error outputFolder(const std::string& dir);

// A guided sweep's mutated walks that are the first failure of their
// signature: their seeds alone do not replay them, so they are kept whole.
struct Walks {
  std::vector<Signature> seen;
  std::vector<GuidedFailure> firsts;  // mutated first failures, in run order
  const GuidedFailure* Find(std::int64_t seed) const {
    for (const GuidedFailure& f : firsts) {
      if (f.Outcome.Seed == seed) return &f;
    }
    return nullptr;
  }
};

// Adds the shrunk first seed of every signature of s that the corpus dir
// does not hold yet, one line each; a first failure that walks keeps whole
// shrinks from its draws.
base::Error addSweepToCorpus(const Context& ctx, const std::string& dir, const SweepSummary& s,
                             const Walks* walks = nullptr) {
  std::vector<Signature> known;
  std::error_code missing;
  if (std::filesystem::exists(dir, missing)) {
    auto [entries, err] = ReadCorpus(dir, ctx.catalog);
    if (err) return err;
    for (const CorpusEntry& e : entries) {
      if (e.Cex.W == s.W) known.push_back(e.Cex.Expect);
    }
  }
  for (const FailureGroup* g : s.Failures.Groups()) {
    const SeedOutcome& o = g->First;
    if (std::find(known.begin(), known.end(), o.Signature) != known.end()) continue;
    known.push_back(o.Signature);
    Counterexample cex;
    cex.W = s.W;
    cex.K = s.K;
    cex.Seed = o.Seed;
    if (const GuidedFailure* f = walks != nullptr ? walks->Find(o.Seed) : nullptr) cex.Draws = {f->Draws};
    std::string sizes;
    if (base::Error err = s.W->Runs->Shrink(ShrinkLimits{kDefaultShrinkAttempts, 0}, cex, sizes)) return err;
    bool existed = false;
    auto [path, err] = AddToCorpus(dir, cex, existed);
    if (err) return err;
    ctx.Print(base::Sprintf("corpus: %s %s (seed %d: %s)\n", existed ? "already holds" : "added", path, o.Seed,
                            o.Signature.String()));
  }
  return {};
}

// Writes each mutated first failure of walks as a counterexample: into dir,
// or, without one, into printed (to follow the report); and tells s how the
// report replays it. Errors: GuidedCounterexample's; the file's.
base::Error writeWalks(const Context& ctx, const Workload& w, const Knobs& k, const Walks& walks,
                       const std::string* dir, SweepSummary& s, std::string& printed) {
  for (const GuidedFailure& f : walks.firsts) {
    auto [cex, err] = GuidedCounterexample(w, k, f);
    if (err) return err;
    const std::string text = FormatCounterexample(cex);
    const std::int64_t seed = f.Outcome.Seed;
    if (dir == nullptr) {
      s.Replays[seed] = base::Sprintf("save the counterexample of seed %d printed below and run: %s replay --file FILE",
                                      seed, ctx.program);
      printed += base::Sprintf("\ncounterexample of seed %d (a mutated walk):\n%s", seed, text);
      continue;
    }
    std::string folder = *dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string path = base::Sprintf("%s/seed-%d.cex", folder, seed);
    if (base::Error writeErr = WriteFileAtomically(path, text)) return writeErr;
    s.Replays[seed] = ctx.program + " replay --file " + ShellWord(path);
  }
  return {};
}

// sweep --guided: the budget of --seeds, a plain prefix and then mutated
// tapes (explore/guided.h), reported as a sweep with coverage, and each
// signature's first mutated failure written as a counterexample.
base::Error sweepGuided(const Context& ctx, const Args& a, const Workload& w, const Knobs& k, const SeedSet& seeds,
                        int jobs, const base::Shard& shard, int& status) {
  if (w.Runs != &kExplorerModel) {
    return base::Errorf("--guided mutates the explorer's draw tapes; %s runs the simulator: sweep it without --guided",
                        w.Name);
  }
  if (option(a, "check-determinism") != nullptr) {
    return base::Errorf("--guided takes no --check-determinism: its runs are not the seeds' own walks");
  }
  if (shard.total > 1) return base::Errorf("--guided runs its whole budget in one process: it takes no shard");
  GuidedOptions opts;
  opts.Jobs = jobs;
  opts.Prefix = DefaultGuidedPrefix(seeds.size());
  if (const std::string* p = option(a, "guided-prefix")) {
    if (base::Error err = parseIntFlag<std::int64_t>("guided-prefix", *p, 0, seeds.size(), opts.Prefix)) return err;
  }
  const std::string* dir = option(a, "output");
  if (dir != nullptr) {
    if (base::Error err = outputFolder(*dir)) return err;
  }
  const std::string* coverageHtml = option(a, "coverage-html");
  if (coverageHtml != nullptr) {
    if (base::Error err = CheckWritable(*coverageHtml)) return err;
  }
  const std::string* json = option(a, "json");
  base::OutputFile results;
  if (json != nullptr) {
    base::Error err;
    std::tie(results, err) = base::OutputFile::Open(*json);
    if (err) return err;
  }
  ResultsFile file;
  SweepSummary& s = file.Summary;
  s.W = &w;
  s.K = k;
  s.Seeds = seeds.Text();
  s.Guided = " --guided";
  if (opts.Prefix != DefaultGuidedPrefix(seeds.size())) s.Guided += base::Sprintf(" --guided-prefix %d", opts.Prefix);
  file.Shard = shard;
  Walks walks;
  const auto onFailure = [&](GuidedFailure& f) {
    s.Failures.Add(f.Position, f.Outcome);
    if (json != nullptr) {
      const std::vector<int> none;
      (void)results.Write(FailureRecord(w, k, f.Outcome, f.Mutated ? f.Draws : none));  // an error sticks until Commit
    }
    if (std::find(walks.seen.begin(), walks.seen.end(), f.Outcome.Signature) != walks.seen.end()) return;
    walks.seen.push_back(f.Outcome.Signature);
    if (f.Mutated) walks.firsts.push_back(std::move(f));
  };

  Progress progress;
  std::optional<ProgressReporter> reporter;
  const auto start = std::chrono::steady_clock::now();
  if (option(a, "quiet") == nullptr) {
    const bool terminal = ::isatty(::fileno(ctx.err)) != 0;
    try {
      reporter.emplace(progress, ctx.err, terminal,
                       terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000));
    } catch (const std::system_error& e) {
      return base::Errorf("cannot start the progress thread: %s", e.code().message());
    }
  }
  GuidedResult r;
  int signal = 0;
  {
    const base::InterruptScope interrupt;
    opts.Stop = &interrupt.Flag();
    try {
      r = GuidedSweep(k, seeds, opts, progress, onFailure);
    } catch (const std::system_error& e) {
      return base::Errorf("cannot start the sweep's threads: %s", e.code().message());
    }
    signal = interrupt.Signal();
    const double elapsed =
        reporter ? reporter->Stop() : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.SeedsRun = r.Runs;
    file.Interrupted = r.Interrupted;
    file.Figures = {jobs, elapsed};
    if (json != nullptr) {
      std::string summary = SummaryRecord(file);
      base::Error err;
      std::tie(summary, err) = r.Covered.AddToSummary(summary);
      if (err) return err;
      std::tie(summary, err) = AddGuidedToSummary(summary, opts.Prefix, r);
      if (err) return err;
      (void)results.Write(summary);
      if (base::Error commitErr = results.Commit()) return commitErr;
    }
  }
  if (r.Interrupted) {
    s.Partial = base::Sprintf("seeds %s: interrupted after %d of %d runs; a guided sweep's later runs follow from its "
                              "earlier ones, so run it again whole",
                              seeds.Text(), r.Runs, seeds.size());
  }
  std::string printed;
  if (base::Error err = writeWalks(ctx, w, k, walks, dir, s, printed)) return err;
  if (coverageHtml != nullptr) {
    const std::string title =
        base::Sprintf("clusterexplore sweep %s --seeds %s%s: coverage", w.Name, seeds.Text(), s.Guided);
    if (base::Error err = WriteFileAtomically(*coverageHtml, r.Covered.Page(title))) return err;
  }
  ctx.Print(FormatReport(s, ctx.program) + "\n" + r.Covered.Report());
  ctx.Print(base::Sprintf("guided: %d runs: %d walked their seeds, %d mutated tapes; %d runs reached new coverage, "
                          "%d of them in the pool at the end\n",
                          r.Runs, r.Runs - r.Mutated, r.Mutated, r.Admitted, r.Pool));
  ctx.Print(printed);
  status = ReportStatus(s, option(a, "fail-on-refusal") != nullptr);
  if (r.Interrupted) {
    std::fprintf(ctx.err, "clusterexplore: interrupted by %s: the report%s the runs made\n",
                 signal == SIGTERM ? "SIGTERM" : "SIGINT", json != nullptr ? " and the results file cover" : " covers");
    status = kExitSignal + (signal != 0 ? signal : SIGINT);
    return {};
  }
  if (const std::string* corpusDir = option(a, "corpus")) return addSweepToCorpus(ctx, *corpusDir, s, &walks);
  return {};
}

base::Error sweep(const Context& ctx, const Args& a, int& status) {
  const Workload* w = nullptr;
  Knobs k;
  if (base::Error err = workloadAndKnobs(ctx, kSweep, a, w, k)) return err;
  seedRun run;
  if (base::Error err = seedRunFor(a, run)) return err;
  const SeedSet& seeds = run.seeds;
  const int jobs = run.jobs;
  const base::Shard& shard = run.shard;
  if (option(a, "guided") != nullptr) return sweepGuided(ctx, a, *w, k, seeds, jobs, shard, status);
  for (const char* flag : {"guided-prefix", "output"}) {
    if (option(a, flag) != nullptr) return base::Errorf("--%s is for --guided sweeps", flag);
  }
  const bool check = option(a, "check-determinism") != nullptr;
  const std::string* json = option(a, "json");
  // Results go to the file as the sweep finds them: a sweep stopped by a
  // signal keeps what ran, and memory does not grow with the failures.
  base::OutputFile results;
  if (json != nullptr) {
    base::Error err;
    std::tie(results, err) = base::OutputFile::Open(*json);
    if (err) return err;
  }
  ResultsFile file;
  SweepSummary& s = file.Summary;
  s.W = w;
  s.K = k;
  s.Seeds = seeds.Text();
  s.CheckDeterminism = check;
  file.Shard = shard;
  SweepHooks hooks;
  hooks.OnFailure = [&](std::int64_t position, SeedOutcome& o) {
    s.Failures.Add(position, o);
    if (json != nullptr) (void)results.Write(FailureRecord(*w, k, o));  // an error sticks until Commit
  };

  const std::string* coverageHtml = option(a, "coverage-html");
  const bool coverage = coverageHtml != nullptr || option(a, "coverage") != nullptr;
  if (coverageHtml != nullptr) {
    if (base::Error err = CheckWritable(*coverageHtml)) return err;
  }
  std::mutex coveredMu;
  std::map<std::int64_t, RunCoverage> covered;  // by seed: folded in ascending order, whatever the jobs

  Progress progress;
  std::optional<ProgressReporter> reporter;
  const auto start = std::chrono::steady_clock::now();
  if (option(a, "quiet") == nullptr) {
    const bool terminal = ::isatty(::fileno(ctx.err)) != 0;
    try {
      reporter.emplace(progress, ctx.err, terminal,
                       terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000));
    } catch (const std::system_error& e) {
      return base::Errorf("cannot start the progress thread: %s", e.code().message());
    }
  }
  const Workload& wl = *w;
  SweepResult result;
  int signal = 0;
  Coverage total;
  {
    // The first SIGINT or SIGTERM stops the sweep; a second ends it at once.
    const base::InterruptScope interrupt;
    hooks.Stop = &interrupt.Flag();
    result = Sweep(
        seeds, shard, jobs, check,
        [&](std::int64_t seed, bool hash) {
          SeedOutcome o = RunSeed(wl, k, seed, hash);
          if (coverage) {
            RunCoverage c = CoverRun(wl, k, seed);
            std::lock_guard<std::mutex> lock(coveredMu);
            covered.emplace(seed, std::move(c));
          }
          return o;
        },
        progress, hooks);
    signal = interrupt.Signal();
    if (result.Err) return result.Err;  // the temporary goes with `results`
    const double elapsed =
        reporter ? reporter->Stop() : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.SeedsRun = result.SeedsRun;
    file.Interrupted = result.Interrupted;
    file.Figures = {jobs, elapsed};
    for (const auto& [seed, c] : covered) total.Add(c);
    if (json != nullptr) {
      std::string summary = SummaryRecord(file);
      if (coverage) {
        base::Error err;
        std::tie(summary, err) = total.AddToSummary(summary);
        if (err) return err;
      }
      (void)results.Write(summary);
      if (base::Error err = results.Commit()) return err;
    }
  }
  if (shard.total > 1) s.Partial = ShardsText(seeds.Text(), {shard.index}, shard.total);
  if (result.Interrupted) {
    s.Partial += (s.Partial.empty() ? "" : "; ") + InterruptedText(seeds, shard, result.SeedsRun);
  }
  if (coverage) {
    if (coverageHtml != nullptr) {
      const std::string title = base::Sprintf("clusterexplore sweep %s --seeds %s: coverage", w->Name, seeds.Text());
      if (base::Error err = WriteFileAtomically(*coverageHtml, total.Page(title))) return err;
    }
    ctx.Print(FormatReport(s, ctx.program) + "\n" + total.Report());
  } else {
    ctx.Print(FormatReport(s, ctx.program));
  }
  status = ReportStatus(s, option(a, "fail-on-refusal") != nullptr);
  if (result.Interrupted) {
    std::fprintf(ctx.err, "clusterexplore: interrupted by %s: the report%s the seeds that ran\n",
                 signal == SIGTERM ? "SIGTERM" : "SIGINT", json != nullptr ? " and the results file cover" : " covers");
    status = kExitSignal + (signal != 0 ? signal : SIGINT);
    return {};
  }
  if (const std::string* dir = option(a, "corpus")) return addSweepToCorpus(ctx, *dir, s);
  return {};
}

// ---- replay ------------------------------------------------------------------

// header without its final newline: the page's title.
std::string trimmed(const std::string& header) {
  return header.empty() || header.back() != '\n' ? header : header.substr(0, header.size() - 1);
}

int printVerdict(const Context& ctx, const Verdict& v, const Signature& expect) {
  if (!v.Failed) {
    ctx.Print("PASS\n");
  } else {
    ctx.Print(base::Sprintf("FAIL %s\n%s\n", v.Signature.String(), v.Message));
    if (!v.Why.Property.empty()) ctx.Print("property: " + v.Why.Property + "\n");
    if (!v.Why.Facts.empty()) ctx.Print((v.BreaksProperty() ? "violated: " : "refused: ") + v.Why.Facts + "\n");
    if (!v.Why.Causes.empty()) ctx.Print("causes:\n");
    for (const distsim::Cause& c : v.Why.Causes) {
      ctx.Print(c.Row >= 0 ? base::Sprintf("  #%d %s\n", c.Row, c.Text) : "  " + c.Text + "\n");
    }
  }
  if (!expect.Class.empty()) {
    if (v.Failed && v.Signature == expect) {
      ctx.Print("same signature as the counterexample\n");
    } else {
      ctx.Print(base::Sprintf("the counterexample expected: %s\n", expect.String()));
    }
  }
  return v.Failed ? kExitFail : kExitPass;
}

base::Error replay(const Context& ctx, const Args& a, int& status) {
  const Workload* w = nullptr;
  Knobs k;
  std::int64_t seed = 0;
  Signature expect;
  std::optional<Counterexample> file;
  std::string header;
  std::string underVariant;  // set when --file runs under other variants
  if (const std::string* path = option(a, "file")) {
    const bool onlyVariant =
        std::all_of(a.knobs.begin(), a.knobs.end(), [](const auto& kv) { return kv.first == "variant"; });
    if (!a.positional.empty() || !onlyVariant || option(a, "seed") != nullptr) {
      return base::Errorf("replay --file takes no workload, seed or knobs but --variant: the file holds them");
    }
    auto [cex, err] = ReadCounterexampleFile(*path, ctx.catalog);
    if (err) return err;
    file = std::move(cex);
    w = file->W;
    k = file->K;
    // A candidate fix against a saved failure: the file's run under other rules.
    for (const auto& [name, value] : a.knobs) {
      if (base::Error verr = SetKnob(*w, name, value, k)) return verr;
      underVariant = distsim::FormatVariants(k.Rules.Variants);
    }
    seed = file->Seed;
    expect = file->Expect;
    // A file from another build may no longer mean the same run.
    if (!file->Build.empty() && file->Build != BuildVersion()) {
      std::fputs(base::Sprintf("warning: %s was written by build %s; this is build %s\n", *path, file->Build,
                               BuildVersion())
                     .c_str(),
                 ctx.err);
    }
    header = base::Sprintf("replay --file %s: %s --seed %d", *path, w->Name, seed);
    for (const auto& [name, value] : AllKnobs(*w, k)) header += " --" + name + " " + value;
    if (!file->Draws.empty()) {
      header += base::Sprintf(", walking the file's %d draws\n", FlatDraws(*file).size());
    } else if (file->Schedule) {
      header += base::Sprintf(", running the file's schedule (%d writes, %d faults)\n", file->Schedule->Writes(),
                              file->Schedule->Faults());
    } else {
      header += "\n";
    }
  } else {
    if (base::Error err = workloadAndKnobs(ctx, kReplay, a, w, k)) return err;
    if (base::Error err = seedFlag(a, seed)) return err;
    header = ReplayCommand(*w, k, seed, ctx.program) + "\n";
  }
  const std::string* html = option(a, "html");
  if (html != nullptr) {
    if (base::Error err = CheckWritable(*html)) return err;
  }
  const std::string title = trimmed(header);
  const Replayed r = w->Runs->Replay(*w, k, seed, file ? &*file : nullptr, html != nullptr ? &title : nullptr);
  // The page is written before anything is printed: a page that cannot be
  // written leaves no half-told run behind.
  if (html != nullptr) {
    if (base::Error err = runview::WriteHtmlFile(*html, r.Page)) return err;
  }
  ctx.Print(header);
  ctx.Print(r.Log);
  status = printVerdict(ctx, r.Verdict, expect);
  if (!underVariant.empty() && !expect.Class.empty()) {
    const bool same = r.Verdict.Failed && r.Verdict.Signature == expect;
    ctx.Print(base::Sprintf("under --variant %s the counterexample's failure is %s\n", underVariant,
                            same ? "still there" : "gone"));
  }
  return {};
}

// ---- shrink ------------------------------------------------------------------

base::Error shrink(const Context& ctx, const Args& a, int& status) {
  Counterexample cex;
  if (const std::string* file = option(a, "file")) {
    if (!a.positional.empty() || !a.knobs.empty() || option(a, "seed") != nullptr) {
      return base::Errorf("shrink --file takes no workload, seed or knobs: the file holds them");
    }
    auto [read, err] = ReadCounterexampleFile(*file, ctx.catalog);
    if (err) return err;
    // A simulator file's schedule would be dropped for its seed's own run:
    // only walks given as draws shrink from the file.
    if (read.Schedule) {
      return base::Errorf("shrink --file %s: a schedule shrinks from its seed (shrink %s --seed %d)", *file,
                          read.W->Name, read.Seed);
    }
    cex.W = read.W;
    cex.K = read.K;
    cex.Seed = read.Seed;
    cex.Draws = std::move(read.Draws);
  } else {
    if (base::Error err = workloadAndKnobs(ctx, kShrink, a, cex.W, cex.K)) return err;
    if (base::Error err = seedFlag(a, cex.Seed)) return err;
  }
  int attempts = kDefaultShrinkAttempts;
  if (const std::string* m = option(a, "max-attempts")) {
    if (base::Error err = parseIntFlag("max-attempts", *m, 1, 100000000, attempts)) return err;
  }
  int seedSearch = kDefaultSeedSearch;
  if (const std::string* n = option(a, "seed-search")) {
    if (base::Error err = parseIntFlag("seed-search", *n, 0, 100000000, seedSearch)) return err;
  }
  const std::string* path = option(a, "output");
  if (path != nullptr) {
    if (base::Error err = CheckWritable(*path)) return err;
  }
  const std::int64_t seed = cex.Seed;
  std::string sizes;
  if (base::Error err = cex.W->Runs->Shrink(ShrinkLimits{attempts, seedSearch}, cex, sizes)) return err;
  const std::string text = FormatCounterexample(cex);
  if (path != nullptr) {
    if (base::Error err = WriteFileAtomically(*path, text)) return err;
  }
  ctx.Print(base::Sprintf("shrink %s --seed %d%s: %s\n%s", cex.W->Name, seed,
                          option(a, "file") != nullptr ? " from the file's draws" : "", cex.Expect.String(), sizes));
  if (path != nullptr) {
    ctx.Print(base::Sprintf("saved to %s; replay with: %s replay --file %s\n", *path, ctx.program, ShellWord(*path)));
  } else {
    ctx.Print("\n" + text);
  }
  if (const std::string* dir = option(a, "corpus")) {
    bool existed = false;
    auto [entry, err] = AddToCorpus(*dir, cex, existed);
    if (err) return err;
    // Two seeds that reduce to the same run are one entry.
    ctx.Print(base::Sprintf("corpus: %s %s\n", existed ? "already holds this run as" : "added", entry));
  }
  status = kExitPass;
  return {};
}

// ---- compare -----------------------------------------------------------------

base::Error compare(const Context& ctx, const Args& a, int& status) {
  if (a.positional.empty()) return base::Errorf("missing WORKLOAD (see clusterexplore compare --help)");
  if (a.positional.size() > 1) return base::Errorf("unexpected argument %q", a.positional[1]);
  const Workload* w = ctx.catalog.Find(a.positional[0]);
  if (w == nullptr) {
    Knobs unused;
    return workloadAndKnobs(ctx, kCompare, a, w, unused);  // names the workloads there are
  }
  // A knob given once is common to every column; one given more often (and
  // --variant, always) makes the columns.
  std::vector<std::pair<std::string, std::vector<std::string>>> varied;
  Knobs common = DefaultKnobs(*w);
  for (const auto& [name, value] : a.knobs) {
    const auto times = std::count_if(a.knobs.begin(), a.knobs.end(), [&](const auto& kv) { return kv.first == name; });
    if (times == 1 && name != "variant") {
      if (base::Error err = SetKnob(*w, name, value, common)) return err;
      continue;
    }
    auto axis = std::find_if(varied.begin(), varied.end(), [&](const auto& v) { return v.first == name; });
    if (axis == varied.end()) axis = varied.insert(varied.end(), {name, {}});
    axis->second.push_back(value);
  }
  auto [columns, colErr] = CompareColumns(*w, common, varied);
  if (colErr) return colErr;
  seedRun run;
  if (base::Error err = seedRunFor(a, run)) return err;
  const SeedSet& seeds = run.seeds;
  const int jobs = run.jobs;
  const base::Shard& shard = run.shard;
  const std::string* json = option(a, "json");
  const std::string* html = option(a, "html");
  for (const std::string* path : {json, html}) {
    if (path == nullptr) continue;
    if (base::Error err = CheckWritable(*path)) return err;
  }
  const bool quiet = option(a, "quiet") != nullptr;
  Comparison c = Compare(*w, columns, seeds, shard, jobs, [&](std::size_t i, const ColumnResult& r) {
    if (quiet) return;
    std::int64_t failed = 0;
    for (const CompareCell& cell : r.Cells) failed += cell.Count;
    std::fprintf(ctx.err, "column %zu of %zu (%s): %lld seeds, %lld failed\n", i + 1, columns.size(),
                 r.Column.Name.c_str(), static_cast<long long>(r.SeedsRun), static_cast<long long>(failed));
  });
  if (shard.total > 1) c.Partial = ShardsText(seeds.Text(), {shard.index}, shard.total);
  if (json != nullptr) {
    if (base::Error err = WriteFileAtomically(*json, FormatCompareResults(c, shard))) return err;
  }
  const std::string table = FormatCompareTable(c);
  if (html != nullptr) {
    const std::string title = trimmed(table.substr(0, table.find('\n') + 1));
    if (base::Error err = runview::WriteHtmlFile(*html, RenderCompareHtml(c, title))) return err;
  }
  ctx.Print(table);
  status = kExitPass;
  return {};
}

base::Error listVariants(const Context& ctx, const Args& a) {
  if (!a.positional.empty()) return base::Errorf("unexpected argument %q", a.positional[0]);
  for (const distsim::Variant& v : distsim::Variants()) ctx.Print(base::Sprintf("%-22s %s\n", v.Name, v.Rule));
  return {};
}

// ---- merge -------------------------------------------------------------------

// Comparison files hold a record per signature and column, never many:
// a bound far above them that still stops a path without end.
constexpr std::size_t kMaxCompareBytes = std::size_t{64} << 20;

// Whether the file at path starts as a comparison file; read up to its
// first line only, since a sweep's results file may be very large.
bool startsAsComparison(const std::string& path) {
  std::string first;
  const base::Error stop = base::Errorf("first line read");
  (void)base::ReadLines(path, kMaxResultsLineBytes, [&](std::string_view line) {
    first = std::string(line);
    return stop;
  });
  return IsCompareResults(first);
}

// merge over comparison results files: the table of their union.
base::Error mergeComparisons(const Context& ctx, const Args& a) {
  std::vector<CompareFile> files;
  for (const std::string& path : a.positional) {
    auto [text, readErr] = base::ReadFileLimited(path, kMaxCompareBytes);
    if (readErr) return readErr;
    auto [file, err] = ParseCompareResults(text, path, ctx.catalog);
    if (err) return err;
    files.push_back(std::move(file));
  }
  auto [c, err] = MergeComparisons(files);
  if (err) return err;
  ctx.Print(FormatCompareTable(c));
  return {};
}

base::Error merge(const Context& ctx, const Args& a, int& status) {
  if (a.positional.empty()) return base::Errorf("missing FILE (see clusterexplore merge --help)");
  if (startsAsComparison(a.positional.front())) return mergeComparisons(ctx, a);
  std::vector<ResultsFile> files;
  for (const std::string& path : a.positional) {
    auto [file, err] = ReadResultsFile(path, ctx.catalog);
    if (err) return err;
    files.push_back(std::move(file));
  }
  auto [summary, err] = Merge(files);
  if (err) return err;
  // A first failure that was a guided sweep's mutated walk is replayed by
  // its draws, not its seed: it is printed as a counterexample file, as the
  // guided sweep printed it.
  Walks walks;
  for (const FailureGroup* g : summary.Failures.Groups()) {
    for (const ResultsFile& f : files) {
      auto it = f.WalkDraws.find(g->First.Seed);
      if (it == f.WalkDraws.end()) continue;
      walks.firsts.push_back(GuidedFailure{0, g->First, true, it->second});
      break;
    }
  }
  std::string printed;
  if (!walks.firsts.empty()) {
    if (base::Error walkErr = writeWalks(ctx, *summary.W, summary.K, walks, nullptr, summary, printed)) return walkErr;
  }
  ctx.Print(FormatReport(summary, ctx.program) + printed);
  status = ReportStatus(summary, option(a, "fail-on-refusal") != nullptr);
  return {};
}

base::Error corpus(const Context& ctx, std::span<const std::string> args, int& status);

// ---- check -------------------------------------------------------------------

// DIR made when missing, and able to take the files. Errors: not a folder;
// mkdir's; CheckWritable's.
base::Error outputFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return base::Errorf("create %s: %s", dir, std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("-o %s: not a folder", dir);
  return CheckWritable(dir + "/1-failure.txt");
}

// "1-invariant-violation.txt": the failure's number in the report and its class.
std::string failureFileName(std::size_t n, const Signature& s) {
  std::string name = base::Sprintf("%d-%s.txt", n, s.Class.String());
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

base::Error check(const Context& ctx, const Args& a, int& status) {
  if (a.positional.empty()) return base::Errorf("missing WORKLOAD (see clusterexplore check --help)");
  if (a.positional.size() > 1) return base::Errorf("unexpected argument %q", a.positional[1]);
  const Workload* w = ctx.catalog.Find(a.positional[0]);
  if (w == nullptr || w->Runs != &kExplorerModel) {
    return base::Errorf("check searches the explorer's walks: %q is not an explorer workload", a.positional[0]);
  }
  CheckOptions limits;
  const std::string* depth = option(a, "depth");
  if (depth == nullptr) return base::Errorf("missing --depth N");
  if (base::Error err = parseIntFlag("depth", *depth, 1, kMaxCheckDepth, limits.Depth)) return err;
  if (base::Error err = jobsFor(a, limits.Jobs)) return err;
  if (const std::string* m = option(a, "max-states")) {
    if (base::Error err = parseIntFlag<std::int64_t>("max-states", *m, 1, INT64_MAX, limits.MaxStates)) return err;
  }
  if (const std::string* m = option(a, "max-memory")) {
    std::uint64_t mebibytes = 0;
    if (base::Error err = parseIntFlag<std::uint64_t>("max-memory", *m, 1, std::uint64_t{1} << 40, mebibytes)) {
      return err;
    }
    limits.MaxMemoryBytes = mebibytes << 20;
  }
  const std::string* dir = option(a, "output");
  if (dir != nullptr) {
    if (base::Error err = outputFolder(*dir)) return err;
  }

  ctx.Print(base::Sprintf("check %s --depth %d: every walk of up to %d steps from the explorer's starting cluster\n",
                          w->Name, limits.Depth, limits.Depth));
  ctx.Print(FormatDepthHeader());
  std::fflush(ctx.out);
  auto [result, err] = CheckExplorer(limits, [&ctx](const DepthStats& d) {
    ctx.Print(FormatDepthRow(d));
    std::fflush(ctx.out);
  });
  if (err) return err;
  struct rusage usage {};
  const std::uint64_t resident =
      ::getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<std::uint64_t>(usage.ru_maxrss) * 1024 : 0;
  ctx.Print(FormatCheckSummary(result, limits.Jobs, resident));
  if (!result.Failures.empty()) ctx.Print(base::Sprintf("\nshortest failures: %d signatures\n", result.Failures.size()));
  bool violated = false;
  bool refused = false;
  for (std::size_t i = 0; i < result.Failures.size(); ++i) {
    const ShortestFailure& f = result.Failures[i];
    (f.Signature.BreaksProperty() ? violated : refused) = true;
    auto [cex, cexErr] = CounterexampleOf(f, *w);
    if (cexErr) return cexErr;
    ctx.Print(base::Sprintf("\n%d. %s\n   shortest walk: %d steps; %d failing transitions in the depths searched\n",
                            i + 1, f.Signature.String(), f.Depth, f.Count));
    const std::string text = FormatCounterexample(cex);
    if (dir == nullptr) {
      ctx.Print("\n" + text);
      continue;
    }
    const std::string path = *dir + "/" + failureFileName(i + 1, f.Signature);
    if (base::Error writeErr = WriteFileAtomically(path, text)) return writeErr;
    ctx.Print(base::Sprintf("   saved to %s; replay with: %s replay --file %s\n", path, ctx.program, ShellWord(path)));
  }
  status = violated || (refused && option(a, "fail-on-refusal") != nullptr) ? kExitFail : kExitPass;
  return {};
}

base::Error run(const Context& ctx, std::span<const std::string> args, int& status) {
  if (args.empty()) {
    std::fputs(programHelp(ctx.catalog).c_str(), ctx.err);
    status = kExitUsage;
    return {};
  }
  const std::string_view name = args[0];
  if (name == "-h" || name == "--help" || name == "help") {
    ctx.Print(programHelp(ctx.catalog));
    return {};
  }
  // The corpus's flags are the scenario runner's, not ours.
  if (name == kCorpus.name) return corpus(ctx, args.subspan(1), status);
  for (const Command* c : kCommands) {
    if (c->name != name) continue;
    Args a;
    if (base::Error err = parseArgs(*c, args.subspan(1), a)) return err;
    if (a.help) {
      ctx.Print(commandHelp(ctx.catalog, *c));
      return {};
    }
    if (c == &kSweep) return sweep(ctx, a, status);
    if (c == &kReplay) return replay(ctx, a, status);
    if (c == &kShrink) return shrink(ctx, a, status);
    if (c == &kCheck) return check(ctx, a, status);
    if (c == &kCompare) return compare(ctx, a, status);
    if (c == &kVariants) return listVariants(ctx, a);
    return merge(ctx, a, status);
  }
  return base::Errorf("unknown command %q (see clusterexplore --help)", name);
}

// ---- corpus ------------------------------------------------------------------

// corpus run DIR [runner flags]: the entries as the tests of one catalogue,
// run and reported by the scenario runner (on the process's own standard
// streams, as the catalogue programs report).
base::Error corpus(const Context& ctx, std::span<const std::string> args, int& status) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    ctx.Print(commandHelp(ctx.catalog, kCorpus));
    return {};
  }
  if (args.size() < 2 || args[0] != "run") return base::Errorf("usage: clusterexplore %s", kCorpus.usage);
  auto [entries, err] = ReadCorpus(args[1], ctx.catalog);
  if (err) return err;
  const runner::DynamicScenario test{"TestCorpus", [&entries](runner::T& t) {
                                       for (const CorpusEntry& e : entries) {
                                         t.Run(e.Name, [&e](runner::T& et) {
                                           if (!e.Cex.Build.empty() && e.Cex.Build != BuildVersion()) {
                                             et.Logf("written by build %s; this is build %s", e.Cex.Build,
                                                     BuildVersion());
                                           }
                                           const EntryVerdict v = CheckEntry(e.Cex);
                                           if (v.Pass) {
                                             et.Log(v.Text);
                                           } else {
                                             et.Error(v.Text);
                                           }
                                         });
                                       }
                                     }};
  // The package the reports name is the program's.
  std::vector<std::string> argv{"clusterexplore"};
  argv.insert(argv.end(), args.begin() + 2, args.end());
  std::vector<const char*> cargv;
  for (const std::string& s : argv) cargv.push_back(s.c_str());
  cargv.push_back(nullptr);
  std::fflush(ctx.out);
  status = runner::Main(std::span<const runner::DynamicScenario>(&test, 1), static_cast<int>(argv.size()),
                        cargv.data());
  return {};
}

}  // namespace

int RunCommandLine(std::span<const std::string> args, const Catalog& catalog, std::FILE* out, std::FILE* err,
                   std::string_view program) {
  const Context ctx{catalog, out, err, ShellWord(program)};
  int status = kExitPass;
  const base::Error failure = run(ctx, args, status);
  // Output that did not arrive is an error whatever the verdict: a report
  // cut short must not pass for a whole one.
  base::Error flushed;
  if (out == stdout) {
    flushed = base::FlushStandardOutput();
  } else if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    flushed = base::Errorf("write output: %s", std::strerror(errno));
  }
  if (failure || flushed) {
    std::fprintf(err, "clusterexplore: %s\n", (failure ? failure : flushed).Message().c_str());
    return kExitUsage;
  }
  return status;
}

}  // namespace explore
