// clusterexplore replay: one seed or a saved counterexample, with its whole
// step log or trace, the verdict, and why.
#include <algorithm>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "explore/cex.h"
#include "explore/command.h"
#include "explore/run.h"
#include "explore/version.h"

namespace explore {
namespace {
base::Error runReplay(const Context& ctx, const Args& a, int& status);
}  // namespace

const Command kReplayCommand{
    .name = "replay",
    .usage = "replay WORKLOAD --seed N [knobs] | replay --file FILE [--variant NAME[,NAME]]",
    .summary = "run one seed or a saved counterexample and print its whole step log or numbered trace",
    .options = {{"seed", "N", "the seed to run"},
                {"file", "FILE", "a counterexample written by shrink -o"},
                {"html", "FILE", "also write the run as an HTML page"}},
    .takesKnobs = true,
    .notes =
        "With --file, --variant runs the counterexample under those variants instead of its own, and the\n"
        "last line says whether its failure is gone.\n"
        "A simulator trace numbers its lines as the causes and the page (#event=N) do.\n",
    .run = runReplay};

namespace {

// The verdict's lines; the exit status is a failure's only. An inconclusive
// run broke nothing that ran, as a sweep's exit status also has it: it says
// so in place of PASS, and a caller that needs a pass reads that line.
int printVerdict(const Context& ctx, const Verdict& v, const Signature& expect) {
  if (v.Inconclusive()) {
    ctx.Print("INCONCLUSIVE: " + v.Stopped + "\n");
  } else if (!v.Failed) {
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

base::Error runReplay(const Context& ctx, const Args& a, int& status) {
  const Workload* w = nullptr;
  Knobs k;
  std::int64_t seed = 0;
  Signature expect;
  std::optional<Counterexample> file;
  std::string header;
  std::string underVariant;  // set when --file runs under other variants
  if (const std::string* path = FindOption(a, "file")) {
    const bool onlyVariant =
        std::all_of(a.knobs.begin(), a.knobs.end(), [](const auto& kv) { return kv.first == "variant"; });
    if (!a.positional.empty() || !onlyVariant || FindOption(a, "seed") != nullptr) {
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
    if (base::Error verr = CheckVariantsApply(*w, k)) return verr;
    seed = file->Seed;
    expect = file->Expect;
    // A file from another build may no longer mean the same run.
    if (!file->Build.empty() && file->Build != BuildVersion()) {
      std::fputs(
          base::Sprintf("warning: %s was written by build %s; this is build %s\n", *path, file->Build, BuildVersion())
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
    if (base::Error err = WorkloadAndKnobs(ctx, kReplayCommand, a, w, k)) return err;
    if (base::Error err = SeedFlag(a, seed)) return err;
    header = ReplayCommand(*w, k, seed, ctx.program) + "\n";
  }
  const std::string* html = FindOption(a, "html");
  if (html != nullptr) {
    if (base::Error err = base::CheckWritable(*html)) return err;
  }
  const std::string title = Trimmed(header);
  const Replayed r = w->Runs->Replay(*w, k, seed, file ? &*file : nullptr, html != nullptr ? &title : nullptr);
  if (r.Err) return r.Err;
  // The page is written before anything is printed: a page that cannot be
  // written leaves no half-told run behind.
  if (html != nullptr) {
    if (base::Error err = base::WriteOutput(*html, r.Page)) return err;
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

}  // namespace
}  // namespace explore
