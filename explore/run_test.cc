// The draw tape is what shrinking stands on: a recorded tape must replay its
// seed exactly, and an edited one must still be a valid walk.
#include "explore/run.h"

#include <gtest/gtest.h>

namespace explore {
namespace {

TEST(Tape, RecordedTapeReplaysTheSeedExactly) {
  for (std::int64_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    auto [want, wantErr] = distsim::RunExplorer(seed, 60);
    const ExplorerRun rec = RecordExplorer(seed, 60);
    const ExplorerRun rep = ReplayExplorer(seed, 60, rec.Tape);
    EXPECT_EQ(FormatStepLog(*rec.Result), FormatStepLog(*want));
    EXPECT_EQ(FormatStepLog(*rep.Result), FormatStepLog(*want));
    EXPECT_EQ(rep.Err.Message(), wantErr.Message());
    EXPECT_EQ(FormatClusterState(*rep.Result->Cluster), FormatClusterState(*want->Cluster));
    EXPECT_EQ(rep.Tape, rec.Tape);
  }
}

TEST(Tape, ValuesWrapAtTheBoundAndTheEndDrawsZero) {
  const std::vector<int> tape = {13, 7, -4};
  TapeDraws d(tape);
  EXPECT_EQ(d.Intn(10), 3);
  EXPECT_EQ(d.Intn(8), 7);
  EXPECT_EQ(d.Intn(3), 0);  // a negative value reads as 0
  EXPECT_EQ(d.Intn(5), 0);  // past the end
  EXPECT_EQ(d.Consumed(), (std::vector<int>{3, 7, 0, 0}));
}

TEST(ExplorerVerdict, ViolationsGroupByTheirCauseRefusalsByTheStepAndWhy) {
  // Seed 8 breaks the committed prefix, seed 10 meets a stopped primary in a
  // catch-up (see `clusterexplore sweep explorer --seeds 0:20`).
  const ExplorerRun v = RecordExplorer(8, 60);
  const Verdict violation = ExplorerVerdict(*v.Result, v.Err);
  EXPECT_EQ(violation.Signature.String(),
            "invariant violation: pending lsn N marked committed above coordinator committed lsn N");
  EXPECT_EQ(violation.Message, v.Err.Message());
  EXPECT_EQ(violation.Index, 37);

  const ExplorerRun s = RecordExplorer(10, 60);
  const Verdict refusal = ExplorerVerdict(*s.Result, s.Err);
  EXPECT_EQ(refusal.Signature.String(), "step refusal: catch-up of p refused: primary r1 is stopped");
  EXPECT_EQ(refusal.Index, static_cast<int>(s.Result->Steps.size()) - 1);

  const ExplorerRun p = RecordExplorer(1, 60);
  EXPECT_FALSE(ExplorerVerdict(*p.Result, p.Err).Failed);
}

}  // namespace
}  // namespace explore
