// The simulator workloads' sweep: it visits the seeds from 0 in order and
// visits none after the visitor says stop. The parallel sweep against the
// sequential one is in sim_workload_concurrency_test.cc.
#include "distsim/sim_workload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "distsim/simulator.h"

namespace distsim {
namespace {

TEST(SimWorkloadSweepTest, StopsWhenTheVisitorSaysSo) {
  std::vector<std::int64_t> seen;
  const int ran = RunSimWorkloadSweep(SimWorkload::CommitSafety, DefaultSimKnobs(SimWorkload::CommitSafety), 5, [&](std::int64_t seed, const Simulator& sim) {
    seen.push_back(seed);
    EXPECT_TRUE(sim.Errors.empty()) << sim.ErrorString();
    EXPECT_GT(sim.eventsRun, 0);
    return seed < 2;
  });
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace distsim
