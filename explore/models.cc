// The two models a workload row can name: the random explorer's walks and
// the event simulator's recipes. Each gives a run's verdict and hash, its
// replay for a person (text and page) and its shrinking; the tools reach
// them only through the row.
#include <utility>
#include <vector>

#include "base/format.h"
#include "distsim/explain.h"
#include "explore/cex.h"
#include "explore/coverage.h"
#include "explore/run.h"
#include "explore/shrink.h"
#include "explore/workload.h"
#include "runview/from_distsim.h"
#include "runview/view.h"

namespace explore {
namespace {

// A seed's outcome from its verdict and, when asked for, the hash of what a
// person would see of the run: its log, the failure text, the final state.
SeedOutcome outcomeOf(std::int64_t seed, Verdict v, bool hash, const std::string& log,
                      const distsim::Cluster& final, RunCost cost) {
  SeedOutcome out;
  out.Seed = seed;
  out.Cost = std::move(cost);
  if (hash) {
    out.Hash = Fnv1a64(log);
    out.Hash = Fnv1a64(v.Message, out.Hash);
    // The simulator's messages in flight are left out of the hash (its
    // cluster's transport is always empty) so that the digests of every run
    // stay what they were.
    out.Hash = Fnv1a64(FormatClusterState(final), out.Hash);
  }
  out.Failed = v.Failed;
  out.Signature = std::move(v.Signature);
  out.Message = std::move(v.Message);
  out.Index = v.Index;
  out.Row = v.Row;
  out.Why.Property = std::move(v.Why.Property);
  out.Why.Facts = std::move(v.Why.Facts);
  out.Cut = v.Cut;
  out.Stopped = std::move(v.Stopped);
  return out;
}

// ---- The explorer --------------------------------------------------------

Knobs explorerDefaults(const Workload&) { return Knobs{}; }

SeedOutcome explorerRun(const Workload&, const Knobs& k, std::int64_t seed, bool hash, RunCoverage* cover) {
  if (cover != nullptr) {
    // The seed's own walk, watched: the same steps as the unwatched run.
    ExplorerCoverage watch;
    const ExplorerRun run = RecordExplorer(seed, k.Steps, &watch, k.Rules);
    *cover = watch.Take();
    return outcomeOf(seed, ExplorerVerdict(*run.Result, run.Err), hash, hash ? FormatStepLog(*run.Result) : "",
                     *run.Result->Cluster, ExplorerCost(*run.Result));
  }
  auto [result, err] = distsim::RunExplorer(seed, k.Steps, k.Rules);
  return outcomeOf(seed, ExplorerVerdict(*result, err), hash, hash ? FormatStepLog(*result) : "", *result->Cluster,
                   ExplorerCost(*result));
}

// Watches a walk for replay: each step's line, with what its ticks
// delivered, fenced or dropped below it, and (with a page) the page's view.
class replayWatch final : public distsim::StepObserver {
 public:
  explicit replayWatch(runview::ExplorerViewRecorder* page) : page_(page) {}
  void OnStep(const distsim::StepReport& r) override {
    stepDraws_.push_back(r.Draws.size());
    log_ += StepLine(r.Step) + "\n";
    for (const distsim::DeliveryResult& d : r.Deliveries) log_ += "    " + distsim::DeliveryLine(d) + "\n";
    seen_ = r.After.Deliveries.size();
    if (page_ != nullptr) page_->OnStep(r);
  }
  const std::string& Log() const { return log_; }
  // Delivery attempts after the last step: the progress check's quiet period.
  std::size_t Seen() const { return seen_; }
  // How many draws each step took, in order.
  const std::vector<std::size_t>& StepDraws() const { return stepDraws_; }

 private:
  runview::ExplorerViewRecorder* page_;
  std::string log_;
  std::size_t seen_ = 0;
  std::vector<std::size_t> stepDraws_;
};

Replayed explorerReplay(const Workload&, const Knobs& k, std::int64_t seed, const Counterexample* file,
                        const std::string* pageTitle) {
  // Replay watches the run itself: the log and the page are of this walk.
  runview::ExplorerViewRecorder recorder;
  replayWatch watch(pageTitle != nullptr ? &recorder : nullptr);
  const bool fromDraws = file != nullptr && !file->Draws.empty();
  const ExplorerRun run = fromDraws ? ReplayExplorer(seed, k.Steps, FlatDraws(*file), &watch, k.Rules)
                                    : RecordExplorer(seed, k.Steps, &watch, k.Rules);
  Replayed out;
  // A hand-edited file whose lines are not its steps would replay another
  // walk than its comments describe, without a word.
  std::string notice;
  // Under other variants than the file's the same draws may group
  // otherwise: the replay asked what the walk does there, so it goes on and
  // says so.
  if (fromDraws) {
    if (base::Error err = CheckDrawLines(*file, watch.StepDraws(), run.Tape, notice)) {
      if (k.Rules.Variants == file->K.Rules.Variants) {
        out.Err = err;
        return out;
      }
      notice = "note: under these variants the walk does not follow the file's lines (" + err.Message() +
               "); its draws are replayed as one tape\n";
    }
  }
  std::string quiet;
  const distsim::Cluster& final = *run.Result->Cluster;
  if (run.Result->Quieted) {
    quiet = base::Sprintf("quiet period: links healed, stopped nodes started, up to %d ticks with catch-ups\n",
                          distsim::kQuietTicks);
    for (std::size_t i = watch.Seen(); i < final.Deliveries.size(); ++i) {
      quiet += "    " + distsim::DeliveryLine(final.Deliveries[i]) + "\n";
    }
  }
  out.Log = base::Sprintf("%s\nsteps:\n%s%s\nfinal cluster:\n%s%s\n", notice, watch.Log(), quiet,
                          FormatClusterState(final), FormatLogs(final));
  out.Verdict = ExplorerVerdict(*run.Result, run.Err);
  if (pageTitle != nullptr) {
    runview::ExplorerView view = recorder.Finish(*run.Result, run.Err);
    view.title = *pageTitle;
    out.Page = runview::RenderExplorerHtml(view);
  }
  return out;
}

// Searches for a walk shorter than the shrunk one (tape, steps, run as fin)
// that fails as cex expects; one found replaces it. line says what the
// search found, or how far it looked. Errors: SearchShorterWalk's; a walk
// found that does not replay to the signature (a bug of the search).
base::Error searchShorter(const ShrinkLimits& limits, const Counterexample& cex, std::int64_t seed,
                          std::vector<int>& tape, int& steps, ExplorerRun& fin, std::string& line) {
  // The search runs each walk's own steps; the progress check's quiet phase
  // after them it does not, so a stall it cannot find, and a walk that
  // passes there may still stall.
  if (fin.Result->Quieted && fin.Result->Violated) {
    line = "shortest: not searched: this failure comes in the progress check's quiet phase, which the search does "
           "not run\n";
    return {};
  }
  auto [w, err] = SearchShorterWalk(cex.Expect, steps, cex.K.Rules.Variants, limits.ShortestStates,
                                    limits.ShortestSeconds);
  if (err) return err;
  const std::string quiet = cex.K.Rules.CheckProgress ? " (within their steps: the quiet phase is not searched)" : "";
  if (w.Found) {
    Counterexample found;
    found.Draws = w.Draws;
    std::vector<int> flat = FlatDraws(found);
    const int fewer = static_cast<int>(w.Draws.size());
    ExplorerRun run = ReplayExplorer(seed, fewer, flat, nullptr, cex.K.Rules);
    const Verdict v = ExplorerVerdict(*run.Result, run.Err);
    if (!v.Failed || !(v.Signature == cex.Expect) || static_cast<int>(run.Result->Steps.size()) != fewer) {
      return base::Errorf("the search's walk of %s replays as %s after %d steps", cex.Expect.String(),
                          v.Failed ? v.Signature.String() : "a pass", run.Result->Steps.size());
    }
    line = base::Sprintf(
        "shortest: %d steps, the shortest possible: a breadth-first search (%d states, %.1f s) found this walk and "
        "none of up to %d steps failing so%s; it replaces the shrunk walk of %d steps\n",
        fewer, w.States, w.Seconds, w.CompleteDepth, quiet, steps);
    tape = std::move(run.Tape);
    steps = fewer;
    fin = std::move(run);
    return {};
  }
  if (w.Stopped.empty()) {
    line = base::Sprintf(
        "shortest: the shortest possible: %d steps (a breadth-first search of every shorter walk found none failing "
        "so%s: %d states, %.1f s)\n",
        steps, quiet, w.States, w.Seconds);
    return {};
  }
  line = base::Sprintf("shortest: no shorter walk within %d steps%s; the search stopped at %s (%d states, %.1f s; "
                       "--shortest-states and --shortest-seconds raise the bounds)\n",
                       w.CompleteDepth, quiet, w.Stopped, w.States, w.Seconds);
  return {};
}

// Shrinks the walk as a draw tape and keeps it in the file, one draws line
// per step, noted with what the step did. A counterexample that carries
// draws (a guided sweep's mutated walk) shrinks from them, not from the
// seed's own walk.
base::Error explorerShrink(const ShrinkLimits& limits, Counterexample& cex, std::string& sizes) {
  const std::int64_t seed = cex.Seed;
  replayWatch watch(nullptr);
  const ExplorerRun start = cex.Draws.empty() ? RecordExplorer(seed, cex.K.Steps, nullptr, cex.K.Rules)
                                              : ReplayExplorer(seed, cex.K.Steps, FlatDraws(cex), &watch, cex.K.Rules);
  std::string notice;  // a flat tape shrinks as it always did
  if (base::Error err = CheckDrawLines(cex, watch.StepDraws(), start.Tape, notice)) return err;
  const Verdict v = ExplorerVerdict(*start.Result, start.Err);
  if (!v.Failed) {
    if (!cex.Draws.empty()) return base::Errorf("the draws of seed %d of %s pass: nothing to shrink", seed, cex.W->Name);
    return base::Errorf("seed %d of %s passes: nothing to shrink", seed, cex.W->Name);
  }
  cex.Draws.clear();
  cex.Notes.clear();
  const StepSplitter split = ExplorerStepSplitter(seed, cex.K.Rules);
  const TapeShrink s = ShrinkTape(start.Tape, cex.K.Steps, v.Signature, ExplorerTapeRunner(seed, cex.K.Rules), split,
                                  limits.MaxAttempts);
  cex.Expect = v.Signature;
  std::vector<int> tape = s.Tape;
  int steps = s.Steps;
  ExplorerRun fin = ReplayExplorer(seed, steps, tape, nullptr, cex.K.Rules);
  std::string shortest;
  if (limits.ShortestStates > 0) {
    if (base::Error err = searchShorter(limits, cex, seed, tape, steps, fin, shortest)) return err;
  }
  cex.K.Steps = steps;
  const std::vector<std::size_t> counts = split(tape, steps);
  std::size_t at = 0;
  for (std::size_t i = 0; i < counts.size() && i < fin.Result->Steps.size(); ++i) {
    cex.Draws.emplace_back(tape.begin() + static_cast<std::ptrdiff_t>(at),
                           tape.begin() + static_cast<std::ptrdiff_t>(at + counts[i]));
    at += counts[i];
    const distsim::RandomStep& step = fin.Result->Steps[i];
    cex.Notes.push_back(StepLine(step));
  }
  sizes = base::Sprintf("before: %d steps, %d draws\nafter:  %d steps, %d draws (%d runs%s)\n%s", s.StartSteps,
                        s.StartDraws, s.Steps, s.Tape.size(), s.Attempts,
                        s.Exhausted ? ", stopped at --max-attempts" : "", shortest);
  return {};
}

// ---- The simulator -------------------------------------------------------

Knobs simulatorDefaults(const Workload& w) {
  Knobs k;
  k.Sim = distsim::DefaultSimKnobs(*w.Sim);
  return k;
}

SeedOutcome simulatorRun(const Workload& w, const Knobs& k, std::int64_t seed, bool hash, RunCoverage* cover) {
  const distsim::SimulatorRun run = cover != nullptr ? CoverSimulator(w, k, seed, *cover) : RunSimulator(w, k, seed);
  return outcomeOf(seed, SimVerdict(*run.sim, &k.Sim), hash, hash ? run.sim->TraceString() : "", *run.cluster,
                   SimulatorCost(*run.sim));
}

Replayed simulatorReplay(const Workload& w, const Knobs& k, std::int64_t seed, const Counterexample* file,
                         const std::string* pageTitle) {
  distsim::SimulatorRun run;
  if (file != nullptr && file->Schedule) {
    // The file was checked when it was read, so its schedule runs.
    run = RunSimulatorSchedule(w, k, *file->Schedule).first;
  } else {
    run = RunSimulator(w, k, seed);
  }
  Replayed out;
  // An edited schedule may leave out messages the run still sends: say
  // which, and the delay each was given.
  std::string notice;
  if (run.keeper != nullptr && file != nullptr) {
    for (const std::string& u : run.keeper->Unlisted()) notice += "note: " + u + "\n";
    // A line the run never followed would be read as part of the run.
    // Under other variants than the file's the replay asked what the run
    // does there: the same lines are a note.
    const std::vector<distsim::ScheduleKeeper::Mismatch> unmatched = run.keeper->Unmatched(*run.sim);
    if (!unmatched.empty()) {
      const distsim::ScheduleKeeper::Mismatch& m = unmatched.front();
      const auto& lines = m.Of == distsim::ScheduleKeeper::Mismatch::Of::Message ? file->ScheduleLines.Messages
                          : m.Of == distsim::ScheduleKeeper::Mismatch::Of::Tie   ? file->ScheduleLines.Ties
                                                                                : file->ScheduleLines.Grants;
      const base::Error err = m.Index < lines.size() ? base::Errorf("%s:%d: %s", file->Source, lines[m.Index], m.Why)
                                                     : base::Errorf("%s: %s", file->Source, m.Why);
      if (k.Rules.Variants == file->K.Rules.Variants) {
        Replayed refused;
        refused.Err = err;
        return refused;
      }
      notice += "note: under these variants the run does not follow the file's schedule (" + err.Message() + ")\n";
    }
  }
  // Each line carries its number, the one by which the causes below, the
  // page's #event=N and its data name it. The header counts events run and,
  // when they differ, lines: an event the trace passes over in silence has
  // no line, and a lock handed over prints one for the waiter too.
  const std::size_t lines = run.sim->trace.size();
  const std::string counted =
      lines == static_cast<std::size_t>(run.sim->eventsRun)
          ? base::Sprintf("%d events", run.sim->eventsRun)
          : base::Sprintf("%d events, %d lines", run.sim->eventsRun, lines);
  out.Log = base::Sprintf("%s\ntrace (%s):\n%s\nfinal cluster:\n%s%s\n", notice, counted,
                          run.sim->trace.NumberedLines(0, lines),
                          FormatClusterState(*run.cluster, MessagesInFlight(*run.sim)),
                          FormatLogs(*run.cluster));
  out.Verdict = SimVerdict(*run.sim, &k.Sim);
  if (pageTitle != nullptr) {
    runview::SimulatorView view = runview::SimulatorViewFromRun(*run.sim);
    view.title = *pageTitle;
    out.Page = runview::RenderSimulatorHtml(view);
  }
  return out;
}

// Shrinks the run as a schedule, in place: the seed's own run, edited. Only
// with a seed search does it first look for a smaller run among other
// seeds and write counts, and then shrinks that one.
base::Error simulatorShrink(const ShrinkLimits& limits, Counterexample& cex, std::string& sizes) {
  const std::int64_t seed = cex.Seed;
  const SeedOutcome o = RunSeed(*cex.W, cex.K, seed, false);
  if (o.Inconclusive()) {
    return base::Errorf("seed %d of %s is inconclusive (%s): nothing to shrink", seed, cex.W->Name, o.Stopped);
  }
  if (!o.Failed) return base::Errorf("seed %d of %s passes: nothing to shrink", seed, cex.W->Name);
  int attempts = limits.MaxAttempts;
  Knobs knobs = cex.K;
  std::int64_t from = seed;
  std::string searched;
  if (limits.SeedSearch > 0) {
    const KnobShrink s = ShrinkKnobs(*cex.W, cex.K, seed, o.Signature, SimKnobRunner(*cex.W), limits.SeedSearch,
                                     limits.MaxAttempts);
    knobs = s.Best;
    from = s.BestSeed;
    attempts = std::max(1, attempts - s.Attempts);
    searched = base::Sprintf("searched: seed %d, %d writes (%d runs)\n", from, knobs.Sim.Writes, s.Attempts);
  }
  const distsim::SimulatorRun start = RecordSimulator(*cex.W, knobs, from);
  const ScheduleShrink s =
      ShrinkSchedule(distsim::ScheduleOf(start), o.Signature, SimScheduleRunner(*cex.W, knobs), attempts);
  if (!s.StartFailed) return base::Errorf("seed %d of %s does not fail again as recorded", from, cex.W->Name);
  cex.Expect = o.Signature;
  cex.K = knobs;
  cex.K.Sim.Writes = s.Best.Writes();
  cex.Seed = from;
  cex.Schedule = s.Best;
  sizes = base::Sprintf(
      "%sbefore: seed %d, %d writes, %d faults, %d events\n"
      "after:  seed %d, %d writes, %d faults, %d events (%d runs%s)\n",
      searched, from, s.Before.AsRun.Writes(), s.Before.AsRun.Faults(), s.Before.EventsRun, from, s.Best.Writes(),
      s.Best.Faults(), s.After.EventsRun, s.Attempts, s.Exhausted ? ", stopped at --max-attempts" : "");
  return {};
}

}  // namespace

const Model kExplorerModel{explorerDefaults, explorerRun, explorerReplay, explorerShrink, true, "step"};
const Model kSimulatorModel{simulatorDefaults, simulatorRun, simulatorReplay, simulatorShrink, false, "event"};

namespace {

// Runs a prepared simulator run to its end under the workload's checks and
// the knobs' rules (variants, and the progress check's quiet period).
void finishSimulator(distsim::SimulatorRun& run, const Workload& w, const Knobs& k) {
  run.cluster->Variants = k.Rules.Variants;
  for (const distsim::CheckRow* check : w.Checks) run.sim->AddCheck(*check);
  run.sim->Run();
  if (k.Rules.CheckProgress) distsim::RunQuietPhase(*run.sim);
}

}  // namespace

distsim::SimulatorRun RunSimulator(const Workload& w, const Knobs& k, std::int64_t seed) {
  distsim::SimulatorRun run = distsim::PrepareSimWorkload(*w.Sim, seed, k.Sim);
  finishSimulator(run, w, k);
  return run;
}

distsim::SimulatorRun RecordSimulator(const Workload& w, const Knobs& k, std::int64_t seed) {
  // Recipes queue only what a schedule holds, so recording cannot refuse.
  distsim::SimulatorRun run = distsim::PrepareRecordedSimWorkload(*w.Sim, seed, k.Sim).first;
  finishSimulator(run, w, k);
  return run;
}

std::pair<distsim::SimulatorRun, base::Error> RunSimulatorSchedule(const Workload& w, const Knobs& k,
                                                                   const distsim::SimSchedule& s) {
  auto [run, err] = distsim::PrepareScheduledSimWorkload(*w.Sim, s, k.Sim);
  if (err) return {std::move(run), std::move(err)};
  finishSimulator(run, w, k);
  return {std::move(run), base::Error{}};
}

}  // namespace explore
