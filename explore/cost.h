// What a protocol pays for what it promises: per run, how long its writes
// took to commit (model time from acceptance to commit), how many messages
// it sent, and how many writes it discarded or left uncommitted; per
// comparison column,
// the same summed over its runs, with the latency's distribution kept
// whole so that its mean and percentiles are exact and shards merge.
//
// Invariants:
//   (1) A run's cost is read from the run as it ended (its cluster, its
//       steps or trace); gathering it changes nothing in the run.
//   (2) A summary depends only on the runs added, not on their order or on
//       how they were split into summaries that were merged.
//
// Plain values: one per run or per column, on one thread at a time.
#ifndef EXPLORE_COST_H_
#define EXPLORE_COST_H_

#include <cstdint>
#include <map>
#include <vector>

#include "distsim/explorer.h"
#include "distsim/simulator.h"

namespace explore {

struct RunCost {
  std::int64_t Committed = 0;            // writes accepted and committed
  std::int64_t Uncommitted = 0;          // writes accepted and neither committed nor discarded when the run ended
  std::int64_t Discarded = 0;            // writes a new epoch discarded (promote-discards), each rejected to its client
  std::int64_t Messages = 0;             // messages sent (entries, barriers, acknowledgements; re-sends count)
  std::vector<std::uint64_t> Latencies;  // of each committed write, model time from acceptance to commit
};

// The explorer's: a write is accepted at its commit_write step, and every
// message is one delivery attempt or still in flight at the end (a barrier
// the cluster sends again while its entry is missing counts again).
RunCost ExplorerCost(const distsim::RandomResult& r);
// The simulator's: a write is accepted at its write start, and a message is
// a ship, a barrier sent, or an acknowledgement sent (an fsync); a barrier
// polling for its entry is not a new message.
RunCost SimulatorCost(const distsim::Simulator& sim);

// A column's costs over its runs.
struct CostSummary {
  std::int64_t Runs = 0;
  std::int64_t Committed = 0;
  std::int64_t Uncommitted = 0;
  std::int64_t Discarded = 0;
  std::int64_t Messages = 0;
  std::map<std::uint64_t, std::int64_t> Latency;  // latency -> committed writes that took it

  void Add(const RunCost& c);
  void Merge(const CostSummary& o);
  // 0 when nothing committed.
  double MeanLatency() const;
  // The smallest latency that at least p (0 < p <= 1) of the committed
  // writes took at most; 0 when nothing committed.
  std::uint64_t LatencyPercentile(double p) const;
  // Messages sent per committed write; 0 when nothing committed.
  double MessagesPerCommit() const;
  friend bool operator==(const CostSummary&, const CostSummary&) = default;
};

}  // namespace explore

#endif  // EXPLORE_COST_H_
