// The shrinkers on scripted failures whose smallest counterexample is known,
// so that a test names the exact result rather than "got smaller".
#include "explore/shrink.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  const Workload& w = *FindWorkload("with-faults");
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

}  // namespace
}  // namespace explore
