#include "explore/shrink.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <tuple>

#include "explore/check.h"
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

std::pair<ShortestWalk, base::Error> SearchShorterWalk(const Signature& want, int steps,
                                                       const distsim::VariantSet& variants, std::int64_t maxStates,
                                                       double maxSeconds) {
  ShortestWalk out;
  CheckOptions o;
  // A walk of one step has none shorter but the start, which depth 0 checks.
  o.Depth = std::clamp(steps - 1, 1, kMaxCheckDepth);
  o.Jobs = 1;
  o.MaxStates = maxStates;
  o.MaxSeconds = maxSeconds;
  o.Variants = variants;
  o.Until = &want;
  auto [r, err] = CheckExplorer(o);
  if (err) return {std::move(out), err};
  out.States = r.DistinctStates;
  out.Seconds = r.Seconds;
  for (const ShortestFailure& f : r.Failures) {
    if (f.Signature == want && f.Depth < steps) {
      out.Found = true;
      out.Draws = f.Draws;
      out.CompleteDepth = f.Depth - 1;
      return {std::move(out), base::Error()};
    }
  }
  out.CompleteDepth = std::min(r.CompleteDepth, steps - 1);
  out.Stopped = r.Stopped;
  return {std::move(out), base::Error()};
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

namespace explore {
namespace {

// How big a schedule's run is, compared in this order: inputs, events,
// the sum of the messages' delays, order entries.
struct ScheduleSize {
  std::size_t inputs = 0;
  int events = 0;
  std::uint64_t delays = 0;
  std::size_t orders = 0;
  auto operator<=>(const ScheduleSize&) const = default;
};

ScheduleSize sizeOf(const ScheduleTrial& t) {
  ScheduleSize z;
  z.inputs = t.AsRun.Inputs.size();
  z.events = t.EventsRun;
  std::map<std::string, std::uint64_t> writeAt;
  for (const distsim::ScheduledInput& in : t.AsRun.Inputs) {
    if (in.Kind == distsim::EvWriteStart) writeAt[in.Label] = in.At;
  }
  for (const distsim::ScheduledMessage& m : t.AsRun.Messages) {
    if (m.Arrives) z.delays += *m.Arrives - m.Sent;
    const auto w = writeAt.find(m.Write);
    if (m.Kind != distsim::ScheduledKind::Ack && w != writeAt.end() && m.Sent > w->second) z.delays += m.Sent - w->second;
  }
  for (const distsim::TieOrder& t2 : t.AsRun.Ties) z.orders += t2.Events.size();
  return z;
}

class ScheduleShrinker {
 public:
  ScheduleShrinker(const Signature& want, const ScheduleRunner& run, int maxAttempts)
      : want_(want), run_(run), maxAttempts_(maxAttempts) {}

  bool Exhausted() const { return attempts_ >= maxAttempts_; }

  // Runs cand; keeps what it ran when it fails as wanted, in no more events,
  // and is smaller.
  bool Try(const distsim::SimSchedule& cand) {
    if (Exhausted()) return false;
    ++attempts_;
    ScheduleTrial t = run_(cand);
    if (!t.Failed || !(t.Sig == want_) || t.EventsRun > best_.EventsRun || !(sizeOf(t) < sizeOf(best_))) return false;
    best_ = std::move(t);
    return true;
  }

  // Deletes inputs, in chunks of halves down to single ones. A write goes
  // with its messages.
  bool DeleteInputs() {
    bool any = false;
    for (std::size_t chunk = std::max<std::size_t>(1, best_.AsRun.Inputs.size() / 2); chunk >= 1; chunk /= 2) {
      for (std::size_t at = 0; at < best_.AsRun.Inputs.size() && !Exhausted();) {
        distsim::SimSchedule cand = best_.AsRun;
        const std::size_t end = std::min(at + chunk, cand.Inputs.size());
        std::set<std::string> gone;
        for (std::size_t i = at; i < end; ++i) {
          if (cand.Inputs[i].Kind == distsim::EvWriteStart) gone.insert(cand.Inputs[i].Label);
        }
        cand.Inputs.erase(cand.Inputs.begin() + static_cast<std::ptrdiff_t>(at),
                          cand.Inputs.begin() + static_cast<std::ptrdiff_t>(end));
        std::erase_if(cand.Messages, [&](const distsim::ScheduledMessage& m) { return gone.count(m.Write) > 0; });
        if (Try(cand)) {
          any = true;  // the same position now holds the next inputs
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
    return any;
  }

  // Lowers each message's delays to the least: leaving right after its
  // write (ship 1, barrier 3), then arriving 1 after leaving.
  bool LowerDelays() {
    bool any = false;
    for (std::size_t i = 0; i < best_.AsRun.Messages.size() && !Exhausted(); ++i) {
      for (int pass = 0; pass < 2 && i < best_.AsRun.Messages.size(); ++pass) {
        distsim::SimSchedule cand = best_.AsRun;
        distsim::ScheduledMessage& m = cand.Messages[i];
        if (pass == 0) {
          if (m.Kind == distsim::ScheduledKind::Ack) continue;
          const auto w = std::find_if(cand.Inputs.begin(), cand.Inputs.end(), [&](const distsim::ScheduledInput& in) {
            return in.Kind == distsim::EvWriteStart && in.Label == m.Write;
          });
          if (w == cand.Inputs.end()) continue;
          const std::uint64_t least = w->At + (m.Kind == distsim::ScheduledKind::Ship ? 1 : 3);
          if (m.Sent <= least) continue;
          if (m.Arrives) *m.Arrives -= m.Sent - least;
          m.Sent = least;
        } else {
          if (!m.Arrives || *m.Arrives <= m.Sent + 1) continue;
          *m.Arrives = m.Sent + 1;
        }
        any |= Try(cand);
      }
    }
    return any;
  }

  // Lets the events of each time run in queueing order instead.
  bool DropOrders() {
    bool any = false;
    for (std::size_t i = 0; i < best_.AsRun.Ties.size() && !Exhausted();) {
      distsim::SimSchedule cand = best_.AsRun;
      cand.Ties.erase(cand.Ties.begin() + static_cast<std::ptrdiff_t>(i));
      if (Try(cand)) {
        any = true;
      } else {
        ++i;
      }
    }
    return any;
  }

  const Signature& want_;
  const ScheduleRunner& run_;
  int maxAttempts_;
  int attempts_ = 0;
  ScheduleTrial best_;
};

}  // namespace

ScheduleShrink ShrinkSchedule(const distsim::SimSchedule& start, const Signature& want, const ScheduleRunner& run,
                              int maxAttempts) {
  ScheduleShrink out;
  out.Before = out.After = run(start);
  out.Best = out.Before.AsRun;
  out.Attempts = 1;
  if (!out.Before.Failed || !(out.Before.Sig == want)) return out;
  out.StartFailed = true;
  ScheduleShrinker s(want, run, maxAttempts);
  s.best_ = out.Before;
  // Each pass can open the way for another (a write gone frees a tie), so
  // they repeat until none takes an edit.
  while (!s.Exhausted()) {
    bool any = s.DeleteInputs();
    any |= s.LowerDelays();
    any |= s.DropOrders();
    if (!any) break;
  }
  out.After = s.best_;
  out.Best = s.best_.AsRun;
  out.Attempts += s.attempts_;
  out.Exhausted = s.Exhausted();
  return out;
}

ScheduleRunner SimScheduleRunner(const Workload& w, const Knobs& k) {
  return [&w, k](const distsim::SimSchedule& s) {
    ScheduleTrial t;
    auto [run, err] = RunSimulatorSchedule(w, k, s);
    if (err) return t;  // an edit no run can follow is no counterexample
    const Verdict v = SimVerdict(*run.sim);
    t.Failed = v.Failed;
    t.Sig = v.Signature;
    t.EventsRun = run.sim->eventsRun;
    t.AsRun = distsim::ScheduleOf(run);
    return t;
  };
}

}  // namespace explore
