#include "explore/shrink.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "explore/run.h"

namespace explore {
namespace {

// A tape candidate's size: fewer steps first, then fewer draws, then
// smaller draws.
std::tuple<int, std::size_t, long long> tapeSize(int steps, const std::vector<int>& tape) {
  return {steps, tape.size(), std::accumulate(tape.begin(), tape.end(), 0LL)};
}

// Cumulative draw counts: ends[i] is one past the last draw of step i.
std::vector<std::size_t> stepEnds(const StepSplitter& split, const std::vector<int>& tape, int steps) {
  std::vector<std::size_t> ends = split(tape, steps);
  std::partial_sum(ends.begin(), ends.end(), ends.begin());
  return ends;
}

class TapeShrinker {
 public:
  TapeShrinker(const Signature& want, const TapeRunner& run, int maxAttempts)
      : want_(want), run_(run), maxAttempts_(maxAttempts) {}

  // Runs the candidate; adopts it when it fails as wanted and is smaller.
  bool Try(const std::vector<int>& tape, int steps) {
    if (attempts_ >= maxAttempts_) return false;
    ++attempts_;
    TapeTrial t = run_(tape, steps);
    if (!t.Failed || !(t.Sig == want_)) return false;
    if (!(tapeSize(t.StepsRun, t.Consumed) < tapeSize(steps_, tape_))) return false;
    tape_ = std::move(t.Consumed);
    steps_ = t.StepsRun;
    return true;
  }

  bool Exhausted() const { return attempts_ >= maxAttempts_; }

  const Signature& want_;
  const TapeRunner& run_;
  int maxAttempts_;
  int attempts_ = 0;
  std::vector<int> tape_;
  int steps_ = 0;
};

}  // namespace

TapeShrink ShrinkTape(const std::vector<int>& tape, int steps, const Signature& want, const TapeRunner& run,
                      const StepSplitter& split, int maxAttempts) {
  TapeShrink out;
  TapeTrial start = run(tape, steps);
  out.Attempts = 1;
  if (!start.Failed || !(start.Sig == want)) return out;
  out.StartFailed = true;
  out.StartSteps = start.StepsRun;
  out.StartDraws = start.Consumed.size();

  TapeShrinker s(want, run, maxAttempts);
  s.tape_ = start.Consumed;
  s.steps_ = start.StepsRun;
  bool changed = true;
  while (changed && !s.Exhausted()) {
    changed = false;
    // Delete whole steps: spans of half the walk, then quarters, ... single steps.
    std::vector<std::size_t> ends = stepEnds(split, s.tape_, s.steps_);
    for (int size = std::max(s.steps_ / 2, 1); size >= 1 && !s.Exhausted(); size /= 2) {
      for (int i = 0; i + size <= s.steps_ && !s.Exhausted();) {
        const std::size_t from = i == 0 ? 0 : ends[static_cast<std::size_t>(i - 1)];
        const std::size_t to = ends[static_cast<std::size_t>(i + size - 1)];
        std::vector<int> cand = s.tape_;
        cand.erase(cand.begin() + static_cast<std::ptrdiff_t>(from), cand.begin() + static_cast<std::ptrdiff_t>(to));
        if (s.Try(cand, s.steps_)) {
          changed = true;
          ends = stepEnds(split, s.tape_, s.steps_);
        } else {
          i += size;
        }
      }
    }
    // Lower single draws: a smaller value picks an earlier event kind or
    // node, which reads simpler and often needs fewer steps.
    for (std::size_t pos = 0; pos < s.tape_.size() && !s.Exhausted(); ++pos) {
      const int v = s.tape_[pos];
      for (int lower : {0, v / 2, v - 1}) {
        if (lower < 0 || lower >= v || pos >= s.tape_.size()) continue;
        std::vector<int> cand = s.tape_;
        cand[pos] = lower;
        if (s.Try(cand, s.steps_)) {
          changed = true;
          break;
        }
      }
    }
  }
  out.Tape = s.tape_;
  out.Steps = s.steps_;
  out.Attempts += s.attempts_;
  out.Exhausted = s.Exhausted();
  return out;
}

TapeRunner ExplorerTapeRunner(std::int64_t seed, const distsim::RunRules& rules) {
  return [seed, rules](const std::vector<int>& tape, int steps) {
    ExplorerRun r = ReplayExplorer(seed, steps, tape, nullptr, rules);
    const Verdict v = ExplorerVerdict(*r.Result, r.Err);
    return TapeTrial{v.Failed, v.Signature, static_cast<int>(r.Result->Steps.size()), std::move(r.Tape)};
  };
}

StepSplitter ExplorerStepSplitter(std::int64_t seed, const distsim::RunRules& rules) {
  // One run, watched: each step reports the draws it made.
  return [seed, rules](const std::vector<int>& tape, int steps) {
    struct Counts final : distsim::StepObserver {
      std::vector<std::size_t> perStep;
      void OnStep(const distsim::StepReport& r) override { perStep.push_back(r.Draws.size()); }
    } counts;
    ReplayExplorer(seed, steps, tape, &counts, rules);
    return std::move(counts.perStep);
  };
}

namespace {

using KnobMeasure = std::tuple<int, int, int>;

KnobMeasure measure(const Knobs& k, const KnobTrial& t) { return {k.Sim.Writes, t.Faults, t.TraceLength}; }

class KnobShrinker {
 public:
  KnobShrinker(const Signature& want, const KnobRunner& run, int maxAttempts)
      : want_(want), run_(run), maxAttempts_(maxAttempts) {}

  // Runs the candidate; adopts it when it fails as wanted and is smaller.
  bool Try(const Knobs& cand, std::int64_t seed) {
    if (Exhausted()) return false;
    ++attempts_;
    const KnobTrial t = run_(cand, seed);
    if (!t.Failed || !(t.Sig == want_) || !(measure(cand, t) < measure(best_, trial_))) return false;
    best_ = cand;
    seed_ = seed;
    trial_ = t;
    return true;
  }
  bool Exhausted() const { return attempts_ >= maxAttempts_; }

  const Signature& want_;
  const KnobRunner& run_;
  int maxAttempts_;
  int attempts_ = 0;
  Knobs best_;
  std::int64_t seed_ = 0;
  KnobTrial trial_;
};

}  // namespace

KnobShrink ShrinkKnobs(const Workload& w, const Knobs& start, std::int64_t seed, const Signature& want,
                       const KnobRunner& run, int seedSearch, int maxAttempts) {
  KnobShrink out;
  out.Start = out.Best = start;
  out.StartSeed = out.BestSeed = seed;
  out.Before = out.After = run(start, seed);
  out.Attempts = 1;
  if (!out.Before.Failed || !(out.Before.Sig == want)) return out;
  out.StartFailed = true;
  KnobShrinker s(want, run, maxAttempts);
  s.best_ = start;
  s.seed_ = seed;
  s.trial_ = out.Before;
  // Fewest writes under the seed itself, then a lower fault rate.
  for (int writes = 0; writes < s.best_.Sim.Writes && !s.Exhausted(); ++writes) {
    Knobs cand = s.best_;
    cand.Sim.Writes = writes;
    if (s.Try(cand, seed)) break;
  }
  if (Takes(w, "fault-rate")) {
    const double rate = s.best_.Sim.FaultRate;
    for (double lower : {0.0, rate / 8, rate / 4, rate / 2}) {
      Knobs cand = s.best_;
      cand.Sim.FaultRate = lower;
      if (lower < rate && s.Try(cand, seed)) break;
    }
  }
  // Then the seeds after it: every write count up to the best one found, so
  // the first hit has the fewest writes; later hits only replace it when
  // they are smaller still (fewer faults, a shorter trace).
  for (int writes = 0; writes <= s.best_.Sim.Writes && !s.Exhausted(); ++writes) {
    for (int i = 1; i <= seedSearch && !s.Exhausted(); ++i) {
      Knobs cand = s.best_;
      cand.Sim.Writes = writes;
      s.Try(cand, seed + i);
    }
  }
  // The violation ends the run, so a cut right after it changes nothing
  // before it; the file then says plainly where the run ends.
  if (s.trial_.EventsRun < s.best_.Sim.MaxEvents && !s.Exhausted()) {
    Knobs cand = s.best_;
    cand.Sim.MaxEvents = s.trial_.EventsRun;
    ++s.attempts_;
    const KnobTrial t = run(cand, s.seed_);
    if (t.Failed && t.Sig == want && t.TraceLength <= s.trial_.TraceLength) {
      s.best_ = cand;
      s.trial_ = t;
    }
  }
  out.Best = s.best_;
  out.BestSeed = s.seed_;
  out.After = s.trial_;
  out.Attempts += s.attempts_;
  out.Exhausted = s.Exhausted();
  return out;
}

KnobRunner SimKnobRunner(const Workload& w) {
  return [&w](const Knobs& k, std::int64_t seed) {
    const distsim::SimulatorRun run = RunSimulator(w, k, seed);
    const Verdict v = SimVerdict(*run.sim);
    KnobTrial t;
    t.Failed = v.Failed;
    t.Sig = v.Signature;
    t.EventsRun = run.sim->eventsRun;
    t.TraceLength = static_cast<int>(run.sim->trace.size());
    for (const distsim::Trace::View r : run.sim->trace.Views()) {
      const distsim::EventKind kind = r.Kind();
      t.Faults += kind == distsim::EvNodeCrash || kind == distsim::EvNodeRestart || kind == distsim::EvLinkDown ||
                  kind == distsim::EvLinkUp;
    }
    return t;
  };
}

}  // namespace explore
