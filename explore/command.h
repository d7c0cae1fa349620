// One clusterexplore command: its flags, its help and the function that runs
// it, and what every command's function reads its arguments with. The
// program's commands are the table kCommands (explore/cli.cc); each lives in
// a file of its own, explore/cmd_NAME.cc. To add a command, write its file
// with its Command and its Run function, and list it in kCommands.
//
// Invariants:
//   (1) A command writes its report to Context::out only; errors come back
//       as a base::Error, which RunCommandLine prints as one line and turns
//       into exit status 2. Nothing is printed before an input error is
//       known where that can be known (outputs are checked first).
//   (2) Flags are the command's Options plus, when takesKnobs, the knobs of
//       the workload table (explore/workload.h); anything else is an error.
//
// Thread-compatible: one command line at a time per Context.
#ifndef EXPLORE_COMMAND_H_
#define EXPLORE_COMMAND_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/integer.h"
#include "base/shard.h"
#include "explore/guided.h"
#include "explore/report.h"
#include "explore/seeds.h"
#include "explore/workload.h"

namespace explore {

constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
// A run stopped by a signal exits 128 + the signal, as a shell reports a
// process the signal ended: 130 for SIGINT, 143 for SIGTERM.
constexpr int kExitSignal = 128;
// Most threads a command starts: a bound in plain sight.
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

// One flag of a command besides the knobs of the workload table.
struct Option {
  std::string_view name;  // without dashes
  std::string_view arg;   // "" for a switch
  std::string_view help;
};

// A parsed command line of one command.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;              // by name; switches hold ""
  std::vector<std::pair<std::string, std::string>> knobs;  // in command-line order
  bool help = false;
};

// Runs a command over its parsed arguments: its report on ctx.out, its exit
// status in status.
using RunFunc = base::Error (*)(const Context& ctx, const Args& a, int& status);
// Runs a command over the arguments after its name as given, for one whose
// flags are another program's (corpus run passes the scenario runner's).
using RunRawFunc = base::Error (*)(const Context& ctx, std::span<const std::string> argv, int& status);

struct Command {
  std::string_view name;
  std::string_view usage;    // after "clusterexplore "
  std::string_view summary;  // one line
  std::vector<Option> options{};
  bool takesKnobs = false;      // whether the workload table's knobs are flags too
  std::string_view notes = "";  // paragraphs after the flags
  RunFunc run = nullptr;        // exactly one of run and runRaw is set
  RunRawFunc runRaw = nullptr;
};

// The commands of each file, in the order `clusterexplore --help` lists them.
extern const Command kSweepCommand;
extern const Command kReplayCommand;
extern const Command kShrinkCommand;
extern const Command kMergeCommand;
extern const Command kCheckCommand;
extern const Command kCompareCommand;
extern const Command kVariantsCommand;
extern const Command kCorpusCommand;

// ---- Reading arguments ------------------------------------------------------

// Errors: an unknown flag, a switch given a value, a flag without its value.
base::Error ParseArgs(const Command& c, std::span<const std::string> argv, Args& a);

// The value of --name, or nullptr when it was not given.
const std::string* FindOption(const Args& a, std::string_view name);

// Errors: "invalid --%s %q: want an integer from %d to %d".
template <typename Int>
base::Error ParseIntFlag(std::string_view flag, const std::string& text, Int lo, Int hi, Int& v) {
  return base::ParseBounded("--" + std::string(flag), text, lo, hi, v);
}

// The one workload named on the command line, and its knobs.
// Errors: a missing, extra or unknown workload; a knob's own.
base::Error WorkloadAndKnobs(const Context& ctx, const Command& c, const Args& a, const Workload*& w, Knobs& k);

// --seed N. Errors: missing; not an integer.
base::Error SeedFlag(const Args& a, std::int64_t& seed);

// --jobs N, else every CPU the process may use.
base::Error JobsFor(const Args& a, int& jobs);

// What a sweep or a comparison runs: --seeds, --jobs and the shard (--shard
// I/N, else JOB_COMPLETION_INDEX with --shards N, else Bazel's or
// GoogleTest's variables, else the whole set), whose status file (when the
// runner asks for one) is touched before anything runs.
struct SeedRun {
  SeedSet seeds;
  int jobs = 1;
  base::Shard shard;
};
base::Error SeedRunFor(const Args& a, SeedRun& r);

// DIR made when missing, and able to take files. Errors: not a folder;
// mkdir's; CheckWritable's.
base::Error OutputFolder(const std::string& dir);

// header without its final newline: a page's title.
std::string Trimmed(const std::string& header);

// ---- Shared by sweep and merge ---------------------------------------------

// A guided sweep's mutated walks among the first seeds the report lists for
// their signature (kFirstSeedsShown): their seeds alone do not replay them,
// so they are kept whole, and the report lists them as walks, not seeds.
// Memory: at most kFirstSeedsShown walks per signature.
struct Walks {
  std::vector<std::pair<Signature, int>> shown;  // failures met per signature, up to kFirstSeedsShown
  std::vector<GuidedFailure> listed;             // mutated walks among them, in run order
  // Counts f, a failure met in run order, and keeps it when it is a mutated
  // walk among the first of its signature.
  void Add(GuidedFailure&& f) {
    auto it = std::find_if(shown.begin(), shown.end(), [&f](const auto& e) { return e.first == f.Outcome.Signature; });
    if (it == shown.end()) it = shown.insert(shown.end(), {f.Outcome.Signature, 0});
    if (it->second == kFirstSeedsShown) return;
    ++it->second;
    if (f.Mutated) listed.push_back(std::move(f));
  }
  const GuidedFailure* Find(std::int64_t seed) const {
    for (const GuidedFailure& f : listed) {
      if (f.Outcome.Seed == seed) return &f;
    }
    return nullptr;
  }
};

// Writes each listed walk as a counterexample: into dir, or, without one,
// into printed (to follow the report); and tells s how the report replays
// it. Errors: GuidedCounterexample's; the file's.
base::Error WriteWalks(const Context& ctx, const Workload& w, const Knobs& k, const Walks& walks,
                       const std::string* dir, SweepSummary& s, std::string& printed);

// ---- Help ----------------------------------------------------------------------

// `clusterexplore --help`: the commands of the table and the workloads.
std::string ProgramHelp(std::span<const Command* const> commands, const Catalog& catalog);
// `clusterexplore COMMAND --help`.
std::string CommandHelp(const Catalog& catalog, const Command& c);

}  // namespace explore

#endif  // EXPLORE_COMMAND_H_
