// clusterexplore: sweeps, replays, shrinks and merges seeded runs of the
// cluster models beyond the catalogue's fixed seeds. Subcommands and their
// flags follow the GNU conventions users know (--flag value, --flag=value,
// --help on the program and on each subcommand); exit status 0 when no run
// failed, 1 when one did, 2 on bad usage or unreadable input, after one line
// on standard error and with no output file half-written.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/integer.h"
#include "base/shard.h"
#include "explore/cex.h"
#include "explore/files.h"
#include "explore/progress.h"
#include "explore/report.h"
#include "explore/results.h"
#include "explore/run.h"
#include "explore/shrink.h"
#include "explore/sweep.h"
#include "explore/workload.h"
#include "runview/from_distsim.h"
#include "runview/view.h"

namespace {

using explore::Knobs;
using explore::Workload;

constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
// Most threads a sweep starts: a bound in plain sight.
constexpr int kMaxJobs = 1024;

// Prints text as it is on standard output. A write error sticks to the
// stream, and main reports it once at the end (base::FlushStandardOutput).
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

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
     {"quiet", "", "no progress line on standard error"}},
    true,
    "Without --shard or --shards, Bazel's TEST_TOTAL_SHARDS and TEST_SHARD_INDEX (touching\n"
    "TEST_SHARD_STATUS_FILE), else GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX pick the shard.\n"
    "The report on standard output holds no times: the same bytes for any --jobs or sharding.\n"};
const Command kReplay{
    "replay",
    "replay WORKLOAD --seed N [knobs] | replay --file FILE",
    "run one seed or a saved counterexample and print its whole step log or trace",
    {{"seed", "N", "the seed to run"},
     {"file", "FILE", "a counterexample written by shrink -o"},
     {"html", "FILE", "also write the run as an HTML page"}},
    true};
const Command kShrink{
    "shrink",
    "shrink WORKLOAD --seed N [-o FILE] [knobs]",
    "cut a failing seed down to a minimal counterexample with the same signature",
    {{"seed", "N", "the failing seed"},
     {"output", "FILE", "save the counterexample to FILE (also -o FILE); default: print it"},
     {"max-attempts", "N", "most runs the shrinker makes (default 100000)"},
     {"seed-search", "N", "simulator: seeds after --seed to try per write count (default 2000; 0: only --seed)"}},
    true};
const Command kMerge{"merge",
                     "merge FILE...",
                     "print the report of one sweep over the union of several --json results files",
                     {},
                     false};
const Command* const kCommands[] = {&kSweep, &kReplay, &kShrink, &kMerge};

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
base::Error parseArgs(const Command& c, std::span<char* const> argv, Args& a) {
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
    const bool knob = opt == nullptr && c.takesKnobs && explore::FindKnob(name) != nullptr;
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
base::Error workloadAndKnobs(const Command& c, const Args& a, const Workload*& w, Knobs& k) {
  if (a.positional.empty()) return base::Errorf("missing WORKLOAD (see clusterexplore %s --help)", c.name);
  if (a.positional.size() > 1) return base::Errorf("unexpected argument %q", a.positional[1]);
  w = explore::FindWorkload(a.positional[0]);
  if (w == nullptr) {
    std::string names;
    for (const Workload& each : explore::Workloads()) names += (names.empty() ? "" : ", ") + std::string(each.Name);
    return base::Errorf("unknown workload %q (one of: %s)", a.positional[0], names);
  }
  k = explore::DefaultKnobs(*w);
  for (const auto& [name, value] : a.knobs) {
    if (base::Error err = explore::SetKnob(*w, name, value, k)) return err;
  }
  return {};
}

base::Error seedFlag(const Args& a, std::int64_t& seed) {
  const std::string* text = option(a, "seed");
  if (text == nullptr) return base::Errorf("missing --seed N");
  return parseIntFlag<std::int64_t>("seed", *text, INT64_MIN, INT64_MAX, seed);
}

// ---- Help --------------------------------------------------------------------

std::string programHelp() {
  std::string out =
      "Usage: clusterexplore COMMAND [flags]\n\n"
      "Sweeps, replays and shrinks seeded runs of the cluster models beyond the\n"
      "catalogue's fixed seeds.\n\nCommands:\n";
  for (const Command* c : kCommands) out += base::Sprintf("  %-8s %s\n", c->name, c->summary);
  out += "\nWorkloads:\n";
  for (const Workload& w : explore::Workloads()) out += base::Sprintf("  %-14s %s\n", w.Name, w.Summary);
  out +=
      "\nExit status: 0 when no run failed, 1 when one did, 2 on bad usage or input.\n"
      "Run 'clusterexplore COMMAND --help' for a command's flags.\n";
  return out;
}

std::string commandHelp(const Command& c) {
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
    for (const explore::Knob& k : explore::KnobTable()) {
      out += base::Sprintf("  %-22s %s\n", "--" + std::string(k.Name) + " " + std::string(k.Arg), k.Help);
      std::string defaults;
      for (const Workload& w : explore::Workloads()) {
        if (explore::Takes(w, k.Name)) {
          defaults += base::Sprintf("%s%s=%s", defaults.empty() ? "" : ", ", w.Name, k.Format(explore::DefaultKnobs(w)));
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

base::Error sweep(const Args& a, int& status) {
  const Workload* w = nullptr;
  Knobs k;
  if (base::Error err = workloadAndKnobs(kSweep, a, w, k)) return err;
  const std::string* seedsText = option(a, "seeds");
  if (seedsText == nullptr) return base::Errorf("missing --seeds A:B or --seeds LIST");
  auto [seeds, seedsErr] = explore::SeedSet::Parse(*seedsText);
  if (seedsErr) return seedsErr;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const std::string* j = option(a, "jobs")) {
    if (base::Error err = parseIntFlag("jobs", *j, 1, kMaxJobs, jobs)) return err;
  }
  base::Shard shard;
  if (base::Error err = shardFor(a, shard)) return err;
  if (!shard.status_file.empty()) {
    if (base::Error err = base::TouchShardStatusFile(shard.status_file)) return err;
  }
  const bool check = option(a, "check-determinism") != nullptr;
  const std::string* json = option(a, "json");
  if (json != nullptr) {
    if (base::Error err = explore::CheckWritable(*json)) return err;
  }

  explore::Progress progress;
  std::optional<explore::ProgressReporter> reporter;
  const auto start = std::chrono::steady_clock::now();
  if (option(a, "quiet") == nullptr) {
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    reporter.emplace(progress, stderr, terminal,
                     terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000));
  }
  const Workload& wl = *w;
  explore::SweepResult result = explore::Sweep(
      seeds, shard, jobs, check, [&wl, &k](std::int64_t seed, bool hash) { return explore::RunSeed(wl, k, seed, hash); },
      progress);
  const double elapsed =
      reporter ? reporter->Stop() : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  explore::SweepSummary s;
  s.W = w;
  s.K = k;
  s.Seeds = seeds.Text();
  if (shard.total > 1) s.Partial = explore::ShardsText(seeds.Text(), {shard.index}, shard.total);
  s.SeedsRun = result.SeedsRun;
  s.CheckDeterminism = check;
  s.Failures = std::move(result.Failures);
  if (json != nullptr) {
    if (base::Error err = explore::WriteFileAtomically(*json, explore::FormatResults(s, shard, {jobs, elapsed}))) {
      return err;
    }
  }
  out(explore::FormatReport(s));
  status = s.Failures.empty() ? kExitPass : kExitFail;
  return {};
}

// ---- replay ------------------------------------------------------------------

// header without its final newline: the page's title.
std::string trimmed(const std::string& header) {
  return header.empty() || header.back() != '\n' ? header : header.substr(0, header.size() - 1);
}

// Writes the page of an explorer walk to *path (nothing when path is null).
// The walk is rebuilt from the draws the run consumed, so a walk from a
// shrunk tape draws exactly as it did.
base::Error writeExplorerHtml(const std::string* path, const explore::ExplorerRun& run, const std::string& title) {
  if (path == nullptr) return {};
  explore::TapeDraws draws(run.Tape);
  auto [view, err] = runview::ExplorerViewFromRandomRun(*run.Result, run.Err, draws);
  if (err) return base::Errorf("--html: %w", err);
  view.title = title;
  return runview::WriteHtmlFile(*path, runview::RenderExplorerHtml(view));
}

// Writes the page of a simulator run to *path (nothing when path is null).
base::Error writeSimulatorHtml(const std::string* path, const distsim::SimulatorRun& run, const std::string& title) {
  if (path == nullptr) return {};
  runview::SimulatorView view = runview::SimulatorViewFromRun(*run.sim);
  view.title = title;
  return runview::WriteHtmlFile(*path, runview::RenderSimulatorHtml(view));
}

int printVerdict(const explore::Verdict& v, const explore::Signature& expect) {
  if (!v.Failed) {
    out("PASS\n");
  } else {
    out(base::Sprintf("FAIL %s\n%s\n", v.Signature.String(), v.Message));
  }
  if (!expect.Class.empty()) {
    if (v.Failed && v.Signature == expect) {
      out("same signature as the counterexample\n");
    } else {
      out(base::Sprintf("the counterexample expected: %s\n", expect.String()));
    }
  }
  return v.Failed ? kExitFail : kExitPass;
}

base::Error replay(const Args& a, int& status) {
  const Workload* w = nullptr;
  Knobs k;
  std::int64_t seed = 0;
  explore::Signature expect;
  std::optional<std::vector<int>> tape;
  std::string header;
  if (const std::string* file = option(a, "file")) {
    if (!a.positional.empty() || !a.knobs.empty() || option(a, "seed") != nullptr) {
      return base::Errorf("replay --file takes no workload, seed or knobs: the file holds them");
    }
    auto [cex, err] = explore::ReadCounterexampleFile(*file);
    if (err) return err;
    w = cex.W;
    k = cex.K;
    seed = cex.Seed;
    expect = cex.Expect;
    if (!cex.Draws.empty()) tape = explore::FlatDraws(cex);
    header = base::Sprintf("replay --file %s: %s --seed %d", *file, w->Name, seed);
    for (const auto& [name, value] : explore::AllKnobs(*w, k)) header += " --" + name + " " + value;
    header += tape ? base::Sprintf(", walking the file's %d draws\n", tape->size()) : "\n";
  } else {
    if (base::Error err = workloadAndKnobs(kReplay, a, w, k)) return err;
    if (base::Error err = seedFlag(a, seed)) return err;
    header = explore::ReplayCommand(*w, k, seed) + "\n";
  }
  const std::string* html = option(a, "html");
  if (html != nullptr) {
    if (base::Error err = explore::CheckWritable(*html)) return err;
  }
  if (!w->Sim) {
    const explore::ExplorerRun run =
        tape ? explore::ReplayExplorer(seed, k.Steps, *tape) : explore::RecordExplorer(seed, k.Steps);
    if (base::Error err = writeExplorerHtml(html, run, trimmed(header))) return err;
    out(header);
    out(base::Sprintf("\nsteps:\n%s\nfinal cluster:\n%s\n", explore::FormatStepLog(*run.Result),
                      explore::FormatClusterState(*run.Result->Cluster)));
    status = printVerdict(explore::ExplorerVerdict(*run.Result, run.Err), expect);
    return {};
  }
  const distsim::SimulatorRun run = distsim::RunSimWorkload(*w->Sim, seed, k.Sim);
  if (base::Error err = writeSimulatorHtml(html, run, trimmed(header))) return err;
  out(header);
  out(base::Sprintf("\ntrace (%d events):\n%s\nfinal cluster:\n%s\n", run.sim->eventsRun, run.sim->TraceString(),
                    explore::FormatClusterState(*run.cluster)));
  status = printVerdict(explore::SimVerdict(*run.sim), expect);
  return {};
}

// ---- shrink ------------------------------------------------------------------

// Shrinks an explorer seed into cex; returns the lines on sizes.
base::Error shrinkExplorer(std::int64_t seed, int attempts, explore::Counterexample& cex, std::string& sizes) {
  const explore::ExplorerRun start = explore::RecordExplorer(seed, cex.K.Steps);
  const explore::Verdict v = explore::ExplorerVerdict(*start.Result, start.Err);
  if (!v.Failed) return base::Errorf("seed %d of %s passes: nothing to shrink", seed, cex.W->Name);
  const explore::StepSplitter split = explore::ExplorerStepSplitter(seed);
  const explore::TapeShrink s =
      explore::ShrinkTape(start.Tape, cex.K.Steps, v.Signature, explore::ExplorerTapeRunner(seed), split, attempts);
  cex.Expect = v.Signature;
  cex.K.Steps = s.Steps;
  // One draws line per step, noted with what the step did.
  const std::vector<std::size_t> counts = split(s.Tape, s.Steps);
  const explore::ExplorerRun fin = explore::ReplayExplorer(seed, s.Steps, s.Tape);
  std::size_t at = 0;
  for (std::size_t i = 0; i < counts.size() && i < fin.Result->Steps.size(); ++i) {
    cex.Draws.emplace_back(s.Tape.begin() + static_cast<std::ptrdiff_t>(at),
                           s.Tape.begin() + static_cast<std::ptrdiff_t>(at + counts[i]));
    at += counts[i];
    const distsim::RandomStep& step = fin.Result->Steps[i];
    cex.Notes.push_back(base::Sprintf("step %d %s %s", step.Step, step.Event, step.Detail));
  }
  sizes = base::Sprintf("before: %d steps, %d draws\nafter:  %d steps, %d draws (%d runs%s)\n", s.StartSteps,
                        s.StartDraws, s.Steps, s.Tape.size(), s.Attempts,
                        s.Exhausted ? ", stopped at --max-attempts" : "");
  return {};
}

// Shrinks a simulator seed's knobs into cex; returns the lines on sizes.
base::Error shrinkSim(std::int64_t seed, int attempts, int seedSearch, explore::Counterexample& cex,
                      std::string& sizes) {
  const explore::SeedOutcome o = explore::RunSeed(*cex.W, cex.K, seed, false);
  if (!o.Failed) return base::Errorf("seed %d of %s passes: nothing to shrink", seed, cex.W->Name);
  const explore::KnobShrink s = explore::ShrinkKnobs(*cex.W, cex.K, seed, o.Signature,
                                                     explore::SimKnobRunner(*cex.W), seedSearch, attempts);
  cex.Expect = o.Signature;
  cex.K = s.Best;
  cex.Seed = s.BestSeed;
  sizes = base::Sprintf(
      "before: seed %d, %d writes, %d faults, trace of %d events\n"
      "after:  seed %d, %d writes, %d faults, trace of %d events (%d runs%s)\n",
      s.StartSeed, s.Start.Sim.Writes, s.Before.Faults, s.Before.TraceLength, s.BestSeed, s.Best.Sim.Writes,
      s.After.Faults, s.After.TraceLength, s.Attempts, s.Exhausted ? ", stopped at --max-attempts" : "");
  return {};
}

base::Error shrink(const Args& a, int& status) {
  explore::Counterexample cex;
  if (base::Error err = workloadAndKnobs(kShrink, a, cex.W, cex.K)) return err;
  if (base::Error err = seedFlag(a, cex.Seed)) return err;
  int attempts = explore::kDefaultShrinkAttempts;
  if (const std::string* m = option(a, "max-attempts")) {
    if (base::Error err = parseIntFlag("max-attempts", *m, 1, 100000000, attempts)) return err;
  }
  int seedSearch = explore::kDefaultSeedSearch;
  if (const std::string* n = option(a, "seed-search")) {
    if (base::Error err = parseIntFlag("seed-search", *n, 0, 100000000, seedSearch)) return err;
  }
  const std::string* path = option(a, "output");
  if (path != nullptr) {
    if (base::Error err = explore::CheckWritable(*path)) return err;
  }
  const std::int64_t seed = cex.Seed;
  std::string sizes;
  if (base::Error err = cex.W->Sim ? shrinkSim(cex.Seed, attempts, seedSearch, cex, sizes)
                                   : shrinkExplorer(cex.Seed, attempts, cex, sizes)) {
    return err;
  }
  const std::string text = explore::FormatCounterexample(cex);
  if (path != nullptr) {
    if (base::Error err = explore::WriteFileAtomically(*path, text)) return err;
  }
  out(base::Sprintf("shrink %s --seed %d: %s\n%s", cex.W->Name, seed, cex.Expect.String(), sizes));
  if (path != nullptr) {
    out(base::Sprintf("saved to %s; replay with: clusterexplore replay --file %s\n", *path, *path));
  } else {
    out("\n" + text);
  }
  status = kExitPass;
  return {};
}

// ---- merge -------------------------------------------------------------------

base::Error merge(const Args& a, int& status) {
  if (a.positional.empty()) return base::Errorf("missing FILE (see clusterexplore merge --help)");
  std::vector<explore::ResultsFile> files;
  for (const std::string& path : a.positional) {
    auto [file, err] = explore::ReadResultsFile(path);
    if (err) return err;
    files.push_back(std::move(file));
  }
  auto [summary, err] = explore::Merge(files);
  if (err) return err;
  out(explore::FormatReport(summary));
  status = summary.Failures.empty() ? kExitPass : kExitFail;
  return {};
}

base::Error run(std::span<char* const> args, int& status) {
  if (args.empty()) {
    std::fputs(programHelp().c_str(), stderr);
    status = kExitUsage;
    return {};
  }
  const std::string_view name = args[0];
  if (name == "-h" || name == "--help" || name == "help") {
    out(programHelp());
    return {};
  }
  for (const Command* c : kCommands) {
    if (c->name != name) continue;
    Args a;
    if (base::Error err = parseArgs(*c, args.subspan(1), a)) return err;
    if (a.help) {
      out(commandHelp(*c));
      return {};
    }
    if (c == &kSweep) return sweep(a, status);
    if (c == &kReplay) return replay(a, status);
    if (c == &kShrink) return shrink(a, status);
    return merge(a, status);
  }
  return base::Errorf("unknown command %q (see clusterexplore --help)", name);
}

}  // namespace

int main(int argc, char** argv) {
  int status = kExitPass;
  const base::Error err = run(std::span<char* const>(argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))), status);
  // Output that did not arrive is an error whatever the verdict: a report
  // cut short must not pass for a whole one.
  const base::Error flushErr = base::FlushStandardOutput();
  if (err || flushErr) {
    std::fprintf(stderr, "clusterexplore: %s\n", (err ? err : flushErr).Message().c_str());
    return kExitUsage;
  }
  return status;
}
