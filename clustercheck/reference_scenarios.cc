// The reference group: why recovery needs history. On the reference
// history alone, replaying the log or loading a snapshot taken at the right
// LSN reproduces an old state, while the latest extent cannot.
#include <span>

#include "clustercheck/catalogue.h"
#include "distsim/reference.h"
#include "runner/runner.h"

namespace clustercheck {
namespace {

using distsim::EqualState;
using distsim::NewNode;
using distsim::NewReference;
using distsim::Write;

// Both writes carry 7 in their second field, at LSN 10 and then 12, so a replay that ran past 10
// would show in the comparison.
void TestWALReplayPreservesHistoricalValue(runner::T& t) {
  auto ref = NewReference();
  ref.Apply(Write{10, 7, 10});
  ref.Apply(Write{12, 7, 12});

  auto node = NewNode();
  // The log passed in already holds the write at 12; the upper bound 10 is what keeps it out of
  // the node.
  node.ReplayFromWrites(ref.writes, 0, 10);

  const auto want = ref.StateAt(10);
  if (!EqualState(node.Extent, want)) t.Fatalf("replay mismatch: got=%v want=%v", node.Extent, want);
}

void TestCurrentExtentCannotRecoverOldLSN(runner::T& t) {
  auto ref = NewReference();
  ref.Apply(Write{10, 7, 10});
  ref.Apply(Write{12, 7, 12});

  auto node = NewNode();
  for (const Write& w : ref.writes) node.ApplyWrite(w);

  const auto wantOld = ref.StateAt(10);
  // The check is inverted: equality is the failure, since the write at 12 has replaced what 10
  // left under 7.
  if (EqualState(node.Extent, wantOld)) {
    t.Fatalf("latest extent should not equal old LSN state: latest=%v old=%v", node.Extent, wantOld);
  }
}

void TestSnapshotAtCpLSNRecoversCorrectHistoricalValue(runner::T& t) {
  auto ref = NewReference();
  ref.Apply(Write{10, 7, 10});
  // Taken before the write at 12 is applied, so the comparison also shows that snap keeps its
  // contents as the reference moves on.
  const auto snap = ref.TakeSnapshot(10);
  ref.Apply(Write{12, 7, 12});

  auto node = NewNode();
  node.LoadSnapshot(snap);

  const auto want = ref.StateAt(10);
  if (!EqualState(node.Extent, want)) t.Fatalf("snapshot mismatch: got=%v want=%v", node.Extent, want);
}

// 2 is written only before the snapshot and 9 only after it, so matching the state at 13 takes
// both the snapshot and the replay.
void TestSnapshotPlusTrailingReplayReachesTargetLSN(runner::T& t) {
  auto ref = NewReference();
  ref.Apply(Write{10, 7, 10});
  ref.Apply(Write{11, 2, 11});
  const auto snap = ref.TakeSnapshot(11);
  ref.Apply(Write{12, 7, 12});
  ref.Apply(Write{13, 9, 13});

  auto node = NewNode();
  node.LoadSnapshot(snap);
  // Resumes from the snapshot's LSN 11 and stops at 13, bringing in the writes at 12 and 13.
  node.ReplayFromWrites(ref.writes, 11, 13);

  const auto want = ref.StateAt(13);
  if (!EqualState(node.Extent, want)) t.Fatalf("snapshot+replay mismatch: got=%v want=%v", node.Extent, want);
}

constexpr runner::Scenario kReferenceScenarios[] = {
    RUNNER_SCENARIO(TestWALReplayPreservesHistoricalValue),
    RUNNER_SCENARIO(TestCurrentExtentCannotRecoverOldLSN),
    RUNNER_SCENARIO(TestSnapshotAtCpLSNRecoversCorrectHistoricalValue),
    RUNNER_SCENARIO(TestSnapshotPlusTrailingReplayReachesTargetLSN),
};

}  // namespace

std::span<const runner::Scenario> ReferenceScenarios() { return kReferenceScenarios; }

}  // namespace clustercheck
