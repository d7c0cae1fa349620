// clusterexplore shrink: a failing seed cut down to a minimal counterexample
// with the same signature.
#include <cstdint>

#include "base/file.h"
#include "base/format.h"
#include "explore/cex.h"
#include "explore/command.h"
#include "explore/corpus.h"
#include "explore/shrink.h"

namespace explore {
namespace {
// Cuts one failing run down to a smaller counterexample with the same signature, then prints or
// saves it. The run comes either from a file that holds draws or from a workload, a seed and
// knobs; both ways fill the same cex, which Shrink then works on in place. Limits and the output
// path are checked before the shrinking starts, since that can take many runs. The results go out
// in a fixed order: the saved file, the printed text, the corpus.
base::Error runShrink(const Context& ctx, const Args& a, int& status);
}  // namespace

const Command kShrinkCommand{
    .name = "shrink",
    .usage = "shrink WORKLOAD --seed N [-o FILE] [knobs] | shrink --file FILE [-o FILE]",
    .summary = "cut a failing seed down to a minimal counterexample with the same signature",
    .options =
        {{"seed", "N", "the failing seed"},
         {"file", "FILE", "an explorer counterexample to shrink from its draws (a guided sweep's mutated walk, say)"},
         {"output", "FILE", "save the counterexample to FILE (also -o FILE); default: print it"},
         {"max-attempts", "N", "most runs the shrinker makes (default 100000)"},
         {"seed-search", "N",
          "simulator: first look for a smaller run among N seeds after --seed per write count (default 0: shrink the "
          "seed's own run)"},
         {"shortest-states", "N",
          "explorer: then search breadth first for a shorter walk with the same signature, within N distinct states "
          "(default 500000: every walk of up to 5 steps; 0: no search)"},
         {"shortest-seconds", "S", "explorer: the time bound of that search (default 30)"},
         {"corpus", "DIR", "also add the counterexample to the corpus DIR, unless DIR holds its run already"}},
    .takesKnobs = true,
    .run = runShrink};

namespace {

base::Error runShrink(const Context& ctx, const Args& a, int& status) {
  Counterexample cex;
  if (const std::string* file = FindOption(a, "file")) {
    // Stricter than replay --file, which lets --variant through: here a single knob beside the
    // file is refused.
    if (!a.positional.empty() || !a.knobs.empty() || FindOption(a, "seed") != nullptr) {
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
    // The signature in the file is not carried over: cex.Expect is left for Shrink to set, and
    // that is the one printed below.
    cex.W = read.W;
    cex.K = read.K;
    cex.Seed = read.Seed;
    cex.Draws = std::move(read.Draws);
    cex.Source = std::move(read.Source);
    cex.DrawLines = std::move(read.DrawLines);
  } else {
    // On this path cex.Draws stays empty, so the shrinker has the seed's own run to start from.
    if (base::Error err = WorkloadAndKnobs(ctx, kShrinkCommand, a, cex.W, cex.K)) return err;
    if (base::Error err = SeedFlag(a, cex.Seed)) return err;
  }
  int attempts = kDefaultShrinkAttempts;
  // Zero attempts are refused, while --seed-search below accepts 0, which turns that search off.
  if (const std::string* m = FindOption(a, "max-attempts")) {
    if (base::Error err = ParseIntFlag("max-attempts", *m, 1, 100000000, attempts)) return err;
  }
  int seedSearch = kDefaultSeedSearch;
  if (const std::string* n = FindOption(a, "seed-search")) {
    if (base::Error err = ParseIntFlag("seed-search", *n, 0, 100000000, seedSearch)) return err;
  }
  ShrinkLimits limits{attempts, seedSearch, kDefaultShortestStates, kDefaultShortestSeconds};
  if (const std::string* n = FindOption(a, "shortest-states")) {
    // Parsed as a 64-bit value so that the upper bound INT64_MAX fits; 0 is allowed and means no
    // search.
    if (base::Error err = ParseIntFlag<std::int64_t>("shortest-states", *n, 0, INT64_MAX, limits.ShortestStates)) {
      return err;
    }
  }
  if (const std::string* n = FindOption(a, "shortest-seconds")) {
    int seconds = 0;
    // The bound is at least one second and at most a day. Leaving the search out is done with
    // --shortest-states 0, not with a time of 0.
    if (base::Error err = ParseIntFlag("shortest-seconds", *n, 1, 86400, seconds)) return err;
    limits.ShortestSeconds = seconds;
  }
  const std::string* path = FindOption(a, "output");
  if (path != nullptr) {
    if (base::Error err = base::CheckWritable(*path)) return err;
  }
  // Taken before Shrink gets cex to change, so the heading names the seed that was asked for even
  // if a seed search settles on another.
  const std::int64_t seed = cex.Seed;
  std::string sizes;
  if (base::Error err = cex.W->Runs->Shrink(limits, cex, sizes)) return err;
  const std::string text = FormatCounterexample(cex);
  // Saved before anything is printed: a failed write returns without a report that claims a saved
  // file.
  if (path != nullptr) {
    if (base::Error err = base::WriteOutput(*path, text)) return err;
  }
  ctx.Print(base::Sprintf("shrink %s --seed %d%s: %s\n%s", cex.W->Name, seed,
                          FindOption(a, "file") != nullptr ? " from the file's draws" : "", cex.Expect.String(),
                          sizes));
  if (path != nullptr) {
    // The path goes through ShellWord because this line is a command meant to be pasted into a
    // shell.
    ctx.Print(base::Sprintf("saved to %s; replay with: %s replay --file %s\n", *path, ctx.program, ShellWord(*path)));
  } else {
    ctx.Print("\n" + text);
  }
  // The corpus comes last, so an error here leaves the saved file and the printed result as they
  // are.
  if (const std::string* dir = FindOption(a, "corpus")) {
    bool existed = false;
    auto [entry, err] = AddToCorpus(*dir, cex, existed);
    if (err) return err;
    // Two seeds that reduce to the same run are one entry.
    ctx.Print(base::Sprintf("corpus: %s %s\n", existed ? "already holds this run as" : "added", entry));
  }
  status = kExitPass;
  return {};
}

}  // namespace
}  // namespace explore
