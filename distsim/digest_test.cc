// Guards the exact behaviour of the simulator and the explorer over hundreds
// of seeds: each workload's traces and verdicts, and each explorer walk's step
// log and final cluster, folded into one FNV-1a 64 digest per family. The
// digests were recorded from the engine before it was made faster; any change
// to a trace line, a draw or an invariant verdict of any seed changes them.
// On a mismatch the test prints the new digest so that an intended change of
// behaviour can be re-recorded in kDigests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "distsim/explorer.h"
#include "distsim/sim_workload.h"
#include "distsim/simulator.h"

namespace distsim {
namespace {

// FNV-1a over 64 bits: stable on every compiler and platform.
class Fnv64 {
 public:
  void Add(std::string_view bytes) {
    for (const char ch : bytes) {
      hash_ ^= static_cast<unsigned char>(ch);
      hash_ *= 0x100000001b3ULL;
    }
    // A separator so that ("ab", "c") and ("a", "bc") differ.
    hash_ ^= 0xff;
    hash_ *= 0x100000001b3ULL;
  }
  std::uint64_t Sum() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Everything a finished cluster holds that a run could have changed.
void AddCluster(Fnv64& h, const Cluster& c) {
  h.Add(base::Sprintf("%+v now=%d next=%d", c.Coordinator, c.Now, c.nextLSN));
  for (const auto& [id, n] : c.Nodes) {
    h.Add(base::Sprintf("%s %s e=%d run=%t %s %d wal=%v ext=%v r=%d f=%d c=%d snaps=%v base=%t", id, n.Role, n.Epoch,
                        n.Running, n.ReplicaState, n.CatchupAttempts, n.Storage.WAL, n.Storage.Extent,
                        n.Storage.ReceivedLSN, n.Storage.FlushedLSN, n.Storage.CheckpointLSN, n.Storage.Snapshots,
                        n.Storage.BaseSnapshot.has_value()));
  }
  h.Add(base::Sprintf("links=%v", c.Links));
  for (const auto& [lsn, p] : c.Pending) h.Add(base::Sprintf("%d %+v", lsn, p));
  h.Add(base::Sprintf("deliveries=%d rejected=%d", c.Deliveries.size(), c.Rejected.size()));
}

std::uint64_t WorkloadDigest(const SimWorkload& w, int seeds) {
  Fnv64 h;
  RunSimWorkloadSweep(w, DefaultSimKnobs(w), seeds, [&h](std::int64_t seed, const Simulator& sim) {
    h.Add(base::Sprintf("seed %d events %d", seed, sim.eventsRun));
    h.Add(sim.TraceString());
    h.Add(sim.ErrorString());
    AddCluster(h, *sim.Cluster);
    return true;
  });
  return h.Sum();
}

std::uint64_t ExplorerDigest(std::int64_t firstSeed, int seeds, int steps) {
  Fnv64 h;
  for (std::int64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    auto [result, err] = RunExplorer(seed, steps);
    h.Add(base::Sprintf("seed %d", seed));
    for (const RandomStep& s : result->Steps) h.Add(base::Sprintf("%v", s));
    h.Add(base::Sprintf("%v", err));
    AddCluster(h, *result->Cluster);
  }
  return h.Sum();
}

TEST(DigestTest, SimulatorWorkloadsReplayExactly) {
  struct Row {
    const SimWorkload* workload;
    int seeds;
    std::uint64_t want;
  };
  const Row rows[] = {
      {&SimWorkload::CommitSafety, 500, 0x868257fe186fc77aULL},
      {&SimWorkload::WithFaults, 400, 0xdf73369b2a6c39bdULL},
      {&SimWorkload::SyncAll, 400, 0x567a92a3db9c731cULL},
      {&SimWorkload::Locks, 300, 0xd37b4c1b9b48475aULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.workload->String());
    const std::uint64_t got = WorkloadDigest(*row.workload, row.seeds);
    EXPECT_EQ(got, row.want) << base::Sprintf("new digest: 0x%x", got);
  }
}

// One longer run with writes spread over time, as the scaling benchmark runs
// them: hundreds of writes in flight over a long history.
TEST(DigestTest, LongSimulatorRunReplaysExactly) {
  auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  Simulator sim = NewSimulator(*cluster, 7);
  sim.MaxEvents = 1000000;
  sim.maxTime = 1000000;
  sim.ScheduleWrites(400, 1, 1200);
  sim.Run();
  Fnv64 h;
  h.Add(sim.TraceString());
  h.Add(sim.ErrorString());
  AddCluster(h, *cluster);
  EXPECT_EQ(h.Sum(), 0xf98dc126f3d9aff1ULL) << base::Sprintf("new digest: 0x%x", h.Sum());
}

// The commit-safety recipe with thousands of writes crowded into times
// 1..30: thousands of events share each time, so every step draws among a
// large set of ties, and the crash drops a large queue. Recorded while the
// draw among ties still sorted the tied events on every step.
//
// A run of n writes makes about n^2 draws. The larger rows take a second in
// an optimised build and minutes in an unoptimised sanitizer build, so only
// optimised builds run them; the sanitizers still see the first row and the
// EventQueue tests.
TEST(DigestTest, DenseWindowRunsReplayExactly) {
#ifdef NDEBUG
  constexpr bool kOptimised = true;
#else
  constexpr bool kOptimised = false;
#endif
  struct Row {
    int writes;
    std::int64_t firstSeed;
    int seeds;
    bool optimisedOnly;
    std::uint64_t want;
  };
  const Row rows[] = {
      {1000, 0, 4, false, 0x8896f871f97d8072ULL},
      {4000, 10, 2, true, 0xf7cbe67234e97483ULL},
      {10000, 20, 1, true, 0xa6626ebd8d552f72ULL},
  };
  for (const Row& row : rows) {
    if (row.optimisedOnly && !kOptimised) continue;
    SCOPED_TRACE(row.writes);
    SimKnobs knobs = DefaultSimKnobs(SimWorkload::CommitSafety);
    knobs.Writes = row.writes;
    knobs.MaxEvents = 1000000;
    Fnv64 h;
    for (std::int64_t seed = row.firstSeed; seed < row.firstSeed + row.seeds; ++seed) {
      const SimulatorRun run = RunSimWorkload(SimWorkload::CommitSafety, seed, knobs);
      h.Add(base::Sprintf("seed %d events %d", seed, run.sim->eventsRun));
      h.Add(run.sim->TraceString());
      h.Add(run.sim->ErrorString());
      AddCluster(h, *run.cluster);
    }
    EXPECT_EQ(h.Sum(), row.want) << base::Sprintf("new digest: 0x%x", h.Sum());
  }
}

TEST(DigestTest, ExplorerWalksReplayExactly) {
  struct Row {
    const char* name;
    std::int64_t firstSeed;
    int seeds;
    int steps;
    std::uint64_t want;
  };
  const Row rows[] = {
      {"catalogue length", 0, 400, 60, 0xcc990adc6385a8a2ULL},
      {"long walks", 1000, 40, 1500, 0x9768f9ef3a55559ULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t got = ExplorerDigest(row.firstSeed, row.seeds, row.steps);
    EXPECT_EQ(got, row.want) << base::Sprintf("new digest: 0x%x", got);
  }
}

// The fifteen seeds the catalogue walks, each step log on its own, so that a
// change names the seed it broke.
TEST(DigestTest, CatalogueExplorerSeedsReplayExactly) {
  struct Row {
    std::int64_t seed;
    std::uint64_t want;
  };
  const Row rows[] = {
      {1, 0x5bbed3a4f3171fc6ULL},   {2, 0x4c87e14ce18efc36ULL},   {3, 0xccb49d5c097b54ceULL},   {4, 0x4b52a9f9ed8711c3ULL},   {5, 0x70bae9b732251945ULL},
      {11, 0xa3f1d6b72466d194ULL},  {21, 0x263c14fc4b69af0cULL},  {34, 0xe6346fc2154be979ULL},  {55, 0xec172bba89c3b37eULL},  {89, 0xded71628705f338eULL},
      {101, 0x5d3c773778b5ec6cULL}, {202, 0x97e4d8a49e9f89f0ULL}, {303, 0x6a4d2e190c8c16fULL}, {404, 0x60bd3c6a55d7e5b2ULL}, {505, 0x62edc56072b62f29ULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seed);
    const std::uint64_t got = ExplorerDigest(row.seed, 1, 60);
    EXPECT_EQ(got, row.want) << base::Sprintf("new digest: 0x%x", got);
  }
}

}  // namespace
}  // namespace distsim
