// The randomised commit-safety sweep: one quorum cluster per seed, writes,
// a crash of the primary and a promotion at a drawn time. Shared by the
// scenario that reports it and the benchmark that times it, so both run
// exactly the same work.
#include <memory>
#include <utility>

#include "distsim/simulator.h"

namespace distsim {

SimulatorRun RunCommitSafetySeed(std::int64_t seed) {
  SimulatorRun run;
  run.cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  run.sim = std::make_unique<Simulator>(*run.cluster, seed);
  Simulator& sim = *run.sim;
  sim.MaxEvents = 2000;
  sim.ScheduleWrites(20, 1, 30);
  // The crash falls among the writes or just after them, so some seeds lose
  // the primary with writes in flight and some with all of them committed.
  const auto b = static_cast<std::uint64_t>(sim.rng.Intn(25));
  sim.ScheduleCrashAndPromote(b + 5, "r1", b + 8);
  sim.Run();
  return run;
}

int RunCommitSafetySweep(int seeds, const std::function<bool(std::int64_t seed, const Simulator& sim)>& visit) {
  int ran = 0;
  for (int seed = 0; seed < seeds; ++seed) {
    const SimulatorRun run = RunCommitSafetySeed(seed);
    ++ran;
    if (!visit(seed, *run.sim)) break;
  }
  return ran;
}

}  // namespace distsim
