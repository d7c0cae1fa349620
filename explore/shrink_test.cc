// The shrinkers on scripted failures whose smallest counterexample is known,
// so that a test names the exact result rather than "got smaller".
#include "explore/shrink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "base/format.h"
#include "explore/cex.h"
#include "explore/run.h"

namespace explore {
namespace {

const Signature kBug{FailureClass::InvariantViolation, "bug N"};
const Signature kOther{FailureClass::StepRefusal, "other N"};

// A scripted walk: each step takes one draw. A draw of 5 or more arms the
// walk; the first 3 after it fails the run, as kBug when the arming draw was
// below 8 and as kOther otherwise, so lowering an 8 changes the signature.
TapeTrial scriptedWalk(const std::vector<int>& tape, int steps) {
  TapeTrial t;
  int armedBy = -1;
  for (int i = 0; i < steps; ++i) {
    const int v = i < static_cast<int>(tape.size()) ? tape[static_cast<std::size_t>(i)] % 10 : 0;
    t.Consumed.push_back(v);
    t.StepsRun = i + 1;
    if (armedBy >= 0 && v == 3) {
      t.Failed = true;
      t.Sig = armedBy < 8 ? kBug : kOther;
      return t;
    }
    if (armedBy < 0 && v >= 5) armedBy = v;
  }
  return t;
}

std::vector<std::size_t> oneDrawPerStep(const std::vector<int>&, int steps) {
  return std::vector<std::size_t>(static_cast<std::size_t>(steps), 1);
}

TEST(ShrinkTape, FindsTheSmallestWalkWithTheSameSignature) {
  const std::vector<int> tape = {1, 2, 4, 7, 0, 2, 1, 6, 4, 3, 7, 7};
  const TapeShrink s = ShrinkTape(tape, 12, kBug, scriptedWalk, oneDrawPerStep);
  ASSERT_TRUE(s.StartFailed);
  EXPECT_EQ(s.StartSteps, 10);
  EXPECT_EQ(s.Tape, (std::vector<int>{5, 3}));  // 7 lowered to the least value that arms
  EXPECT_EQ(s.Steps, 2);
  EXPECT_FALSE(s.Exhausted);
  EXPECT_EQ(scriptedWalk(s.Tape, s.Steps).Sig, kBug);
}

TEST(ShrinkTape, NeverTradesTheSignatureForAnother) {
  const std::vector<int> tape = {1, 8, 0, 3};
  EXPECT_FALSE(ShrinkTape(tape, 4, kBug, scriptedWalk, oneDrawPerStep).StartFailed);
  // Lowering the 8 to 5, 6 or 7 still fails, but as kBug: refused.
  const TapeShrink s = ShrinkTape(tape, 4, kOther, scriptedWalk, oneDrawPerStep);
  EXPECT_EQ(s.Tape, (std::vector<int>{8, 3}));
}

TEST(ShrinkTape, StopsAtTheAttemptBound) {
  const std::vector<int> tape = {1, 2, 4, 7, 0, 2, 1, 6, 4, 3};
  const TapeShrink s = ShrinkTape(tape, 10, kBug, scriptedWalk, oneDrawPerStep, /*maxAttempts=*/3);
  EXPECT_TRUE(s.Exhausted);
  EXPECT_EQ(s.Attempts, 4);  // the start, then three
  EXPECT_EQ(scriptedWalk(s.Tape, s.Steps).Sig, kBug);
  EXPECT_LE(s.Steps, 10);
}

// A scripted simulator: seed 10 fails with kBug from 4 writes on, seed 13
// from 2 writes on; a failing run's trace is 10 events per write plus the
// fault rate's tenths, and it runs to the last event.
KnobTrial scriptedSim(const Knobs& k, std::int64_t seed) {
  KnobTrial t;
  const int from = seed == 10 ? 4 : seed == 13 ? 2 : 1000;
  t.Failed = k.Sim.Writes >= from;
  t.Sig = kBug;
  t.Faults = k.Sim.FaultRate > 0 ? 1 : 0;
  t.TraceLength = std::min(10 * k.Sim.Writes + t.Faults, k.Sim.MaxEvents);
  t.EventsRun = t.TraceLength;
  return t;
}

TEST(ShrinkKnobs, FewestWritesThenOtherSeedsThenTheMaxEventsCut) {
  const Workload& w = *DefaultCatalog().Find("with-faults");
  Knobs start = DefaultKnobs(w);  // 15 writes, fault rate 0.08
  const KnobShrink own = ShrinkKnobs(w, start, 10, kBug, scriptedSim, /*seedSearch=*/0);
  ASSERT_TRUE(own.StartFailed);
  EXPECT_EQ(own.BestSeed, 10);
  EXPECT_EQ(own.Best.Sim.Writes, 4);
  EXPECT_EQ(own.Best.Sim.FaultRate, 0.0);
  EXPECT_EQ(own.Best.Sim.MaxEvents, 40);
  EXPECT_EQ(own.After.TraceLength, 40);
  EXPECT_EQ(own.Before.TraceLength, 151);

  const KnobShrink searched = ShrinkKnobs(w, start, 10, kBug, scriptedSim, /*seedSearch=*/5);
  EXPECT_EQ(searched.BestSeed, 13);
  EXPECT_EQ(searched.Best.Sim.Writes, 2);
  EXPECT_EQ(searched.Best.Sim.MaxEvents, 20);

  EXPECT_FALSE(ShrinkKnobs(w, start, 99, kBug, scriptedSim).StartFailed);
}

// A hand-edited explorer file replays only if its lines are still its
// steps: each edit below is one line naming the line, never a walk that
// drifts from what the file's comments describe.
TEST(ExplorerFile, AnEditedWalkMustStillFitItsSteps) {
  const Workload& explorer = *DefaultCatalog().Find("explorer");
  Counterexample shrunk;
  shrunk.W = &explorer;
  shrunk.K = DefaultKnobs(explorer);
  shrunk.Seed = 8;
  std::string sizes;
  ASSERT_FALSE(explorer.Runs->Shrink(ShrinkLimits{kDefaultShrinkAttempts, 0}, shrunk, sizes));
  const std::size_t steps = shrunk.Draws.size();
  ASSERT_GE(steps, 2u);
  const auto multi = std::find_if(shrunk.Draws.begin(), shrunk.Draws.end(), [](const auto& d) { return d.size() > 1; });
  ASSERT_NE(multi, shrunk.Draws.end()) << "no step of more than one draw: the short-line case checks nothing";
  const auto multiStep = static_cast<std::size_t>(multi - shrunk.Draws.begin());

  // Formats the edited walk and reads it back, as a file would be.
  const auto replay = [&](const std::function<void(Counterexample&)>& edit, Counterexample& read) {
    Counterexample c = shrunk;
    edit(c);
    auto [parsed, err] = ParseCounterexample(FormatCounterexample(c), "edited");
    EXPECT_FALSE(err) << err.Message();
    read = parsed;
    return explorer.Runs->Replay(explorer, read.K, read.Seed, &read, nullptr);
  };
  Counterexample read;
  const Replayed same = replay([](Counterexample&) {}, read);
  EXPECT_FALSE(same.Err) << same.Err.Message();
  EXPECT_EQ(same.Verdict.Signature, shrunk.Expect);

  struct Case {
    const char* name;
    std::function<void(Counterexample&)> edit;
    std::function<std::string(const Counterexample&)> want;
  };
  const Case cases[] = {
      {"a line added at the end",
       [](Counterexample& c) { c.Draws.push_back({1, 2}); },
       [steps](const Counterexample& r) {
         return base::Sprintf("edited:%d: draws left over: the walk ended at step %d", r.DrawLines.back(), steps);
       }},
      {"the last line deleted",
       [](Counterexample& c) { c.Draws.pop_back(); },
       [steps](const Counterexample& r) {
         return base::Sprintf("edited: the draws end at line %d, and the walk takes a step %d", r.DrawLines.back(),
                              steps);
       }},
      {"a draw beyond its bound",
       [](Counterexample& c) { c.Draws[0][0] = 999; },
       [](const Counterexample& r) {
         return base::Sprintf("edited:%d: draw 1 of step 1 is 999, which the step cannot take", r.DrawLines[0]);
       }},
      {"a draw taken off a step",
       [multiStep](Counterexample& c) { c.Draws[multiStep].pop_back(); },
       [multiStep, multi](const Counterexample& r) {
         return base::Sprintf("edited:%d: step %d takes %d draws; the line gives %d", r.DrawLines[multiStep],
                              multiStep + 1, multi->size(), multi->size() - 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Replayed r = replay(c.edit, read);
    EXPECT_EQ(r.Err.Message(), c.want(read));
  }

  // Under other variants than the file's the same edit is a note, not a
  // refusal: the replay asked what the walk does there.
  Counterexample edited;
  replay([](Counterexample& c) { c.Draws.push_back({1, 2}); }, edited);
  Knobs other = edited.K;
  ASSERT_FALSE(SetKnob(explorer, "variant", "commit-in-order", other));
  const Replayed under = explorer.Runs->Replay(explorer, other, edited.Seed, &edited, nullptr);
  EXPECT_FALSE(under.Err) << under.Err.Message();
  EXPECT_NE(under.Log.find("note: under these variants the walk does not follow the file's lines (edited:"),
            std::string::npos)
      << under.Log;

  // One flat line, as older files held a walk, still replays, and says so.
  const Replayed flat = replay(
      [](Counterexample& c) {
        const std::vector<int> all = FlatDraws(c);
        c.Draws = {all};
      },
      read);
  EXPECT_FALSE(flat.Err) << flat.Err.Message();
  EXPECT_EQ(flat.Verdict.Signature, shrunk.Expect);
  EXPECT_NE(flat.Log.find("note: edited holds its walk as one line of"), std::string::npos) << flat.Log;
}

}  // namespace
}  // namespace explore

namespace explore {
namespace {

const Workload& commitSafetyWorkload() { return *DefaultCatalog().Find("commit-safety"); }

Knobs jitter8() {
  Knobs k = DefaultKnobs(commitSafetyWorkload());
  k.Sim.JitterMax = 8;
  return k;
}

// Every commit-safety seed of 0:5000 that fails at jitter maximum 8 shrinks
// in place: its own seed, never a longer run, a replay that fails the same
// way, and at most 60% of their events left in all.
TEST(ShrinkSchedule, TheJitterEightFailuresShrinkInPlace) {
  const std::int64_t failing[] = {1351, 2025, 2126, 2209, 3087};
  int before = 0, after = 0;
  for (const std::int64_t seed : failing) {
    SCOPED_TRACE(seed);
    Counterexample cex;
    cex.W = &commitSafetyWorkload();
    cex.K = jitter8();
    cex.Seed = seed;
    std::string sizes;
    ASSERT_FALSE(commitSafetyWorkload().Runs->Shrink(ShrinkLimits{kDefaultShrinkAttempts, 0}, cex, sizes));
    ASSERT_EQ(cex.Seed, seed);
    ASSERT_TRUE(cex.Schedule.has_value());
    const SeedOutcome start = RunSeed(commitSafetyWorkload(), jitter8(), seed, false);
    auto [run, err] = RunSimulatorSchedule(commitSafetyWorkload(), cex.K, *cex.Schedule);
    ASSERT_FALSE(err) << err.Message();
    const Verdict v = SimVerdict(*run.sim);
    EXPECT_TRUE(v.Failed);
    EXPECT_EQ(v.Signature, start.Signature);
    EXPECT_EQ(cex.Expect, start.Signature);
    EXPECT_LE(run.sim->eventsRun, start.Index);
    before += start.Index;
    after += run.sim->eventsRun;
  }
  EXPECT_LE(after * 10, before * 6) << after << " of " << before << " events left";
}

// Scripted: a run fails while write "a" is in it and its message to r1
// arrives late; shrinking drops every other input and lowers every other
// delay, but keeps the late arrival that the failure needs.
TEST(ShrinkSchedule, KeepsWhatTheFailureNeedsAndDropsTheRest) {
  distsim::SimSchedule start;
  for (const std::string line :
       {"write a at 1 on p block 1", "write b at 2 on p block 2", "crash r2 at 9", "ship a p->r1 sent 4 arrives 11",
        "ship b p->r1 sent 6 arrives 9", "barrier a p->r1 sent 7 arrives 8"}) {
    ASSERT_FALSE(distsim::ParseScheduleLine(line, start)) << line;
  }
  const ScheduleRunner run = [](const distsim::SimSchedule& s) {
    ScheduleTrial t;
    t.AsRun = s;
    t.EventsRun = static_cast<int>(s.Inputs.size() + 2 * s.Messages.size());
    for (const distsim::ScheduledMessage& m : s.Messages) {
      if (m.Write == "a" && m.Kind == distsim::ScheduledKind::Ship && m.Arrives && *m.Arrives - m.Sent >= 5) {
        t.Failed = true;
        t.Sig = kBug;
      }
    }
    return t;
  };
  const ScheduleShrink s = ShrinkSchedule(start, kBug, run);
  ASSERT_TRUE(s.StartFailed);
  std::vector<std::string> lines = distsim::FormatSchedule(s.Best);
  EXPECT_EQ(lines, (std::vector<std::string>{"write a at 1 on p block 1", "ship a p->r1 sent 2 arrives 9",
                                             "barrier a p->r1 sent 4 arrives 5"}));
}

// A person edits the shrunk schedule of seed 1351: r1 gets LSN 1 in time,
// and the promotion no longer loses it.
// The commit-safety seed's failure at jitter maximum 8, shrunk as a schedule.
void shrunkAtJitter8(std::int64_t seed, Counterexample& cex) {
  cex.W = &commitSafetyWorkload();
  cex.K = jitter8();
  cex.Seed = seed;
  std::string sizes;
  ASSERT_FALSE(commitSafetyWorkload().Runs->Shrink(ShrinkLimits{kDefaultShrinkAttempts, 0}, cex, sizes));
}

TEST(ShrinkSchedule, AnEditedScheduleReplaysItsEdit) {
  Counterexample cex;
  ASSERT_NO_FATAL_FAILURE(shrunkAtJitter8(1351, cex));
  std::string text = FormatCounterexample(cex);
  const std::size_t at = text.find("ship w1 p->r1 sent ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t end = text.find('\n', at);
  std::uint64_t sent = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "ship w1 p->r1 sent %lu", &sent), 1);
  text.replace(at, end - at, base::Sprintf("ship w1 p->r1 sent %d arrives %d", sent, sent + 1));
  auto [edited, err] = ParseCounterexample(text, "edited");
  ASSERT_FALSE(err) << err.Message();
  auto [run, rerr] = RunSimulatorSchedule(commitSafetyWorkload(), edited.K, *edited.Schedule);
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(run.sim->Errors.empty()) << run.sim->ErrorString() << "\n" << text;
}

const Signature kCommittedAbove{FailureClass::InvariantViolation,
                                "pending lsn N marked committed above coordinator committed lsn N"};

// A bound that stops the search for a shorter walk leaves it saying how far
// it looked, never that it proved or found anything.
TEST(ShortestWalk, ABoundStopsItAndItSaysHowFarItLooked) {
  struct Case {
    const char* name;
    std::int64_t states;
    double seconds;
    int complete;         // every walk of up to this many steps searched
    const char* stopped;  // in the bound named
  };
  const Case cases[] = {
      {"a state bound inside depth 3", 300, 0, 2, "the bound of 300 distinct states"},
      {"a time bound, met after depth 1", 1000000, 1e-9, 1, "the time bound of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [w, err] = SearchShorterWalk(kCommittedAbove, 8, {}, c.states, c.seconds);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(w.Found);
    EXPECT_EQ(w.CompleteDepth, c.complete);
    EXPECT_NE(w.Stopped.find(c.stopped), std::string::npos) << w.Stopped;
  }
}

// The whole search: the explorer's shortest failures take 5 steps, so seed
// 8's shrunk walk of 8 gives way to one of 5 that replays to the same
// signature, and seed 25's shrunk walk of 5 is proved shortest once every
// walk of up to 4 is searched. Under a sanitizer the two searches take half
// a minute (65,702 and 30,206 states): they run in the plain build only.
TEST(ShortestWalk, SeedEightGivesWayToTheShortestWalkAndSeedTwentyFiveIsIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the whole search takes half a minute under a sanitizer";
#endif
  const Workload& explorer = *DefaultCatalog().Find("explorer");
  const ShrinkLimits limits{kDefaultShrinkAttempts, 0, kDefaultShortestStates, kDefaultShortestSeconds};
  Counterexample eight;
  eight.W = &explorer;
  eight.K = DefaultKnobs(explorer);
  eight.Seed = 8;
  std::string sizes;
  ASSERT_FALSE(explorer.Runs->Shrink(limits, eight, sizes));
  EXPECT_NE(sizes.find("after:  8 steps"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("shortest: 5 steps, the shortest possible: a breadth-first search"), std::string::npos)
      << sizes;
  EXPECT_NE(sizes.find("none of up to 4 steps failing so; it replaces the shrunk walk of 8 steps\n"),
            std::string::npos)
      << sizes;
  EXPECT_EQ(eight.K.Steps, 5);
  ASSERT_EQ(eight.Draws.size(), 5u);
  EXPECT_EQ(eight.Notes.size(), 5u);
  EXPECT_EQ(eight.Expect, kCommittedAbove);
  const Replayed replayed = explorer.Runs->Replay(explorer, eight.K, eight.Seed, &eight, nullptr);
  EXPECT_FALSE(replayed.Err) << replayed.Err.Message();
  EXPECT_EQ(replayed.Verdict.Signature, kCommittedAbove);
  EXPECT_EQ(replayed.Verdict.Index, 4);

  Counterexample twentyFive = eight;
  twentyFive.Seed = 25;
  twentyFive.K = DefaultKnobs(explorer);
  twentyFive.Draws.clear();
  ASSERT_FALSE(explorer.Runs->Shrink(limits, twentyFive, sizes));
  EXPECT_NE(sizes.find("after:  5 steps"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("shortest: the shortest possible: 5 steps (a breadth-first search of every shorter walk "
                       "found none failing so: 30206 states"),
            std::string::npos)
      << sizes;
  EXPECT_EQ(twentyFive.K.Steps, 5);
}

// A message line deleted from a schedule still runs, at the least delay, and
// the replay names it with that delay instead of moving it silently.
TEST(ShrinkSchedule, AReplayNamesTheMessagesItsScheduleLeavesOut) {
  Counterexample cex;
  ASSERT_NO_FATAL_FAILURE(shrunkAtJitter8(2126, cex));
  const Replayed whole = commitSafetyWorkload().Runs->Replay(commitSafetyWorkload(), cex.K, cex.Seed, &cex, nullptr);
  EXPECT_EQ(whole.Log.find("note: "), std::string::npos) << whole.Log;

  std::string text = FormatCounterexample(cex);
  const std::size_t at = text.find("\nack w1 r2->p sent ");
  ASSERT_NE(at, std::string::npos) << text;
  text.erase(at, text.find('\n', at + 1) - at);
  auto [edited, err] = ParseCounterexample(text, "edited");
  ASSERT_FALSE(err) << err.Message();
  const Replayed r = commitSafetyWorkload().Runs->Replay(commitSafetyWorkload(), edited.K, edited.Seed, &edited, nullptr);
  EXPECT_NE(r.Log.find("note: ack w1 r2->p is not in the schedule: it took the least delay, 1\n"), std::string::npos)
      << r.Log;
}

// A line the run does not follow is refused with its line, not ignored.
TEST(ShrinkSchedule, AReplayRefusesLinesTheRunDoesNotFollow) {
  Counterexample cex;
  ASSERT_NO_FATAL_FAILURE(shrunkAtJitter8(2126, cex));
  const std::string text = FormatCounterexample(cex);
  const struct {
    const char* after;  // the line the edit goes after
    const char* line;
    const char* want;   // the error, after "edited:LINE: "
  } edits[] = {
      {"barrier w1 p->r1 sent 11 arrives 13", "ack w1 r1->p sent 14 arrives 15", "the run never sent this message"},
      {"barrier w1 p->r2 sent 4 arrives 5", "order at 5: deliver w1 p->r2, barrier-deliver w1 p->r2",
       "deliver w1 p->r2 never ran tied with other events at 5"},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.line);
    std::string edited = text;
    const std::size_t at = edited.find(std::string("\n") + e.after + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t lineNo = static_cast<std::size_t>(std::count(edited.begin(), edited.begin() + at + 1, '\n')) + 1;
    edited.insert(at + 1 + std::string(e.after).size() + 1, std::string(e.line) + "\n");
    auto [c, err] = ParseCounterexample(edited, "edited");
    ASSERT_FALSE(err) << err.Message();
    const Replayed r = commitSafetyWorkload().Runs->Replay(commitSafetyWorkload(), c.K, c.Seed, &c, nullptr);
    EXPECT_EQ(r.Err.Message(), base::Sprintf("edited:%d: %s", lineNo + 1, e.want));
  }
}

}  // namespace
}  // namespace explore
