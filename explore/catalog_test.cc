// A workload and an invariant of a user's own, added through the tables alone:
// a recipe, an invariant row with its check, and a catalogue row. The command
// line's sweep, replay, JSON and page all see them, with no other code told.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "distsim/invariants.h"
#include "distsim/sim_workload.h"
#include "distsim/simulator.h"
#include "explore/cli.h"
#include "explore/cli_testing.h"
#include "explore/workload.h"

namespace explore {
namespace {

// The toy invariant: the committed LSN never reaches 3.
std::string toyText(const distsim::Violation& v) {
  return base::Sprintf("toy: committed lsn %d reached the toy bound", v.CommittedLSN);
}
const distsim::Invariant kToyBound{"toy-bound", distsim::Property::NoCommittedWriteLost,
                                   "the committed LSN stays below 3", toyText};
void toyCheck(const distsim::CheckInput& in, std::vector<distsim::Violation>& out) {
  if (in.Cluster.Coordinator.CommittedLSN < 3) return;
  distsim::Violation v;
  v.Of = &kToyBound;
  v.CommittedLSN = in.Cluster.Coordinator.CommittedLSN;
  out.push_back(v);
}
const distsim::CheckRow kToyCheck{&kToyBound, toyCheck, nullptr};

// The toy recipe: Writes writes, one per time unit.
void toySchedule(distsim::Simulator& sim, const distsim::SimKnobs& k) {
  for (int i = 0; i < k.Writes; ++i) {
    distsim::EventPayload write;
    write.Write.Block = static_cast<std::uint64_t>(sim.rng.Intn(4));
    sim.EnqueueAt(static_cast<std::uint64_t>(i) + 1, distsim::EvWriteStart, "p", write);
  }
}
distsim::SimKnobs toyDefaults() {
  distsim::SimKnobs k{.Mode = distsim::CommitMode::SyncQuorum};
  k.Writes = 2;
  return k;
}
const distsim::SimWorkload kToyRecipe{"toy", "a write per time unit", "p", {"r1", "r2"}, toySchedule, toyDefaults};

Catalog toyCatalog() {
  std::vector<Workload> rows(DefaultCatalog().Workloads().begin(), DefaultCatalog().Workloads().end());
  rows.push_back(SimulatorWorkload(kToyRecipe, {"writes", "max-events"}, {&kToyCheck}));
  return Catalog(std::move(rows));
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CatalogTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("catalog_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  const Catalog catalog_ = toyCatalog();
};

TEST_F(CatalogTest, AToyWorkloadAndInvariantReachSweepReplayJsonAndPage) {
  // The default writes keep below the bound; five writes cross it.
  const CliRun pass = RunCli({"sweep", "toy", "--seeds", "0:10", "--quiet"}, catalog_);
  EXPECT_EQ(pass.Status, 0) << pass.Out << pass.Err;

  const std::string json = (dir_ / "toy.jsonl").string();
  const CliRun fail = RunCli({"sweep", "toy", "--seeds", "0:10", "--writes", "5", "--quiet", "--json", json}, catalog_);
  EXPECT_EQ(fail.Status, 1) << fail.Out << fail.Err;
  EXPECT_NE(fail.Out.find("invariant violation: toy: committed lsn N reached the toy bound"), std::string::npos)
      << fail.Out;
  EXPECT_NE(fail.Out.find("replay: clusterexplore replay toy --seed 0 --writes 5"), std::string::npos) << fail.Out;
  const std::string records = readFile(json);
  EXPECT_NE(records.find("\"workload\":\"toy\""), std::string::npos) << records;
  EXPECT_NE(records.find("toy: committed lsn 3 reached the toy bound"), std::string::npos) << records;

  // merge reads the toy's records back through the same table.
  const CliRun merged = RunCli({"merge", json}, catalog_);
  EXPECT_EQ(merged.Status, 1) << merged.Err;
  EXPECT_EQ(merged.Out, fail.Out);

  const std::string page = (dir_ / "toy.html").string();
  const CliRun replay = RunCli({"replay", "toy", "--seed", "0", "--writes", "5", "--html", page}, catalog_);
  EXPECT_EQ(replay.Status, 1) << replay.Err;
  EXPECT_TRUE(replay.Out.starts_with("clusterexplore replay toy --seed 0 --writes 5\n")) << replay.Out;
  EXPECT_NE(replay.Out.find("after BarrierAck on p: toy: committed lsn 3 reached the toy bound"), std::string::npos)
      << replay.Out;
  const std::string html = readFile(page);
  EXPECT_NE(html.find("toy: committed lsn 3 reached the toy bound"), std::string::npos);
  EXPECT_NE(html.find("clusterexplore replay toy --seed 0 --writes 5"), std::string::npos);

  // The help lists it, and the table's own knobs apply: the toy takes no
  // jitter.
  EXPECT_NE(RunCli({"--help"}, catalog_).Out.find("  toy            a write per time unit\n"), std::string::npos);
  const CliRun knob = RunCli({"sweep", "toy", "--seeds", "0:1", "--jitter-max", "4"}, catalog_);
  EXPECT_EQ(knob.Status, 2);
  EXPECT_EQ(knob.Err, "clusterexplore: workload toy does not take --jitter-max\n");
}

TEST_F(CatalogTest, TheDefaultCatalogueKnowsNoToy) {
  const CliRun r = RunCli({"sweep", "toy", "--seeds", "0:1"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(r.Err.starts_with("clusterexplore: unknown workload \"toy\"")) << r.Err;
}

}  // namespace
}  // namespace explore
