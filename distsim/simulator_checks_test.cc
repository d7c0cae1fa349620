// The simulator's incremental checks against the check from scratch they
// replace: runs are mutated mid-run behind the simulator's back, and after
// every later step both must find exactly the same violations. A check that
// trusted what it saw earlier too much (a committed flag, a state built
// before an entry arrived, a mode that has since changed) would miss one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "distsim/simulator.h"

namespace distsim {
namespace {

// Checks 1 and 2 as defined, from scratch: every committed LSN's rule, and
// the running primary's state against the reference's at min(committed,
// flushed).
std::vector<std::string> FullCheck(const Cluster& c) {
  std::vector<std::string> out;
  for (std::uint64_t lsn = 1; lsn <= c.Coordinator.CommittedLSN; ++lsn) {
    const auto it = c.Pending.find(lsn);
    if (it != c.Pending.end() && !c.commitSatisfied(&it->second)) {
      out.push_back(base::Sprintf("committed LSN %d not durable per policy", lsn));
    }
  }
  const NodeModel* primary = c.Primary();
  if (primary != nullptr && primary->Running) {
    const std::uint64_t check = std::min(c.Coordinator.CommittedLSN, primary->Storage.FlushedLSN);
    if (check > 0 && !EqualState(c.Reference.StateAt(check), primary->Storage.StateAt(check))) {
      out.push_back(base::Sprintf("data divergence on primary %s at LSN=%d", primary->ID, check));
    }
  }
  return out;
}

// The messages of errors (without their "t=... after ... on ...: " prefix).
std::vector<std::string> Messages(const std::vector<std::string>& errors, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < errors.size(); ++i) out.push_back(errors[i].substr(errors[i].find(": ") + 2));
  return out;
}

// What is done to the cluster mid-run, behind the simulator's back.
enum class Mutation {
  WipeAcksAboveThePrefix,  // the replicas' acks of a write committed above a hole in the prefix
  StricterMode,            // "sync_quorum" becomes "sync_all"
  PrimaryLosesAnEntry,     // the primary's newest WAL entry is erased
  ReferenceAhead,          // the newest reference write gets another value
  WipeAcksBelowAndRecheck, // LSN 1's replica acks, announced with Recheck
};

// Applies m when the run is in a state where it means something; false when
// it is not (yet).
bool Mutate(Simulator& sim, Cluster& c, Mutation m) {
  switch (m) {
    case Mutation::WipeAcksAboveThePrefix:
      // A write already marked committed while an older one is not: once the
      // older one commits, the prefix moves over it with no acks left. A
      // check that trusted the committed flag would not see it.
      for (auto it = c.Pending.upper_bound(c.Coordinator.CommittedLSN); it != c.Pending.end(); ++it) {
        if (it->second.Committed) {
          it->second.DurableOn.erase("r1");
          it->second.DurableOn.erase("r2");
          return true;
        }
      }
      return false;
    case Mutation::StricterMode:
      c.Coordinator.Mode = CommitMode::SyncAll;
      return true;
    case Mutation::PrimaryLosesAnEntry:
      if (NodeModel* p = c.Primary(); p != nullptr && !p->Storage.WAL.empty()) {
        p->Storage.WAL.pop_back();
        return true;
      }
      return false;
    case Mutation::ReferenceAhead:
      if (c.Reference.writes.empty()) return false;
      c.Reference.writes.back().Value += 1000;
      return true;
    case Mutation::WipeAcksBelowAndRecheck:
      if (c.Coordinator.CommittedLSN == 0) return false;
      c.Pending.at(1).DurableOn.erase("r1");
      c.Pending.at(1).DurableOn.erase("r2");
      sim.Recheck();
      return true;
  }
  return false;
}

TEST(IncrementalChecksTest, AgreeWithTheFullCheckAfterMidRunMutations) {
  const Mutation mutations[] = {Mutation::WipeAcksAboveThePrefix, Mutation::StricterMode,
                                Mutation::PrimaryLosesAnEntry, Mutation::ReferenceAhead,
                                Mutation::WipeAcksBelowAndRecheck};
  for (const Mutation m : mutations) {
    SCOPED_TRACE(static_cast<int>(m));
    int fired = 0;
    for (std::int64_t seed = 0; seed < 120; ++seed) {
      SCOPED_TRACE(seed);
      auto cluster = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
      Simulator sim = NewSimulator(*cluster, seed);
      sim.jitterMax = 4;
      sim.ScheduleWrites(30, 1, 60);
      base::Rand when(seed);
      const int mutateAt = 5 + when.Intn(120);
      bool mutated = false;
      for (int step = 0;; ++step) {
        if (!mutated && step >= mutateAt) mutated = Mutate(sim, *cluster, m);
        const std::size_t before = sim.Errors.size();
        if (!sim.Step() && sim.Errors.size() == before) break;  // ran out, no violation
        ASSERT_EQ(Messages(sim.Errors, before), FullCheck(*cluster)) << "step " << step;
        if (sim.Errors.size() > before) {
          ++fired;
          // A further step re-reports what still holds, as the full check does.
          if (sim.queue.Len() > 0) {
            const std::size_t again = sim.Errors.size();
            sim.Step();
            EXPECT_EQ(Messages(sim.Errors, again), FullCheck(*cluster));
          }
          break;
        }
      }
    }
    EXPECT_GT(fired, 0) << "the mutation never led to a violation";
  }
}

}  // namespace
}  // namespace distsim
