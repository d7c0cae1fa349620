#include "explore/cost.h"

#include <cmath>

namespace explore {
namespace {

// Each pending write of c as committed (with its latency from accepted) or
// not; a write whose acceptance the record does not show counts as not
// timed, but still as committed or not.
void fromPending(const distsim::Cluster& c, const std::map<std::uint64_t, std::uint64_t>& accepted, RunCost& out) {
  for (const auto& [lsn, p] : c.Pending) {
    if (p.DiscardedBy != 0) {
      ++out.Discarded;
      continue;
    }
    if (!p.Committed) {
      ++out.Uncommitted;
      continue;
    }
    ++out.Committed;
    const auto at = accepted.find(lsn);
    if (at != accepted.end() && p.CommittedAt >= at->second) out.Latencies.push_back(p.CommittedAt - at->second);
  }
}

}  // namespace

RunCost ExplorerCost(const distsim::RandomResult& r) {
  RunCost out;
  if (r.Cluster == nullptr) return out;
  std::map<std::uint64_t, std::uint64_t> accepted;
  for (const distsim::RandomStep& s : r.Steps) {
    if (s.LSN != 0) accepted.emplace(s.LSN, s.Now);
  }
  fromPending(*r.Cluster, accepted, out);
  out.Messages = static_cast<std::int64_t>(r.Cluster->Deliveries.size() + r.Cluster->Queue.size());
  return out;
}

RunCost SimulatorCost(const distsim::Simulator& sim) {
  RunCost out;
  if (sim.Cluster == nullptr) return out;
  std::map<std::uint64_t, std::uint64_t> accepted;
  for (const distsim::Trace::View r : sim.trace.Views()) {
    switch (r.Record().Note) {
      case distsim::NoteKind::Write:
        accepted.emplace(r.Record().Aux, r.Time());
        break;
      case distsim::NoteKind::Ship:
      case distsim::NoteKind::BarrierSend:
      case distsim::NoteKind::Fsync:
        ++out.Messages;
        break;
      default:
        break;
    }
  }
  fromPending(*sim.Cluster, accepted, out);
  return out;
}

void CostSummary::Add(const RunCost& c) {
  ++Runs;
  Committed += c.Committed;
  Uncommitted += c.Uncommitted;
  Discarded += c.Discarded;
  Messages += c.Messages;
  for (const std::uint64_t l : c.Latencies) ++Latency[l];
}

void CostSummary::Merge(const CostSummary& o) {
  Runs += o.Runs;
  Committed += o.Committed;
  Uncommitted += o.Uncommitted;
  Discarded += o.Discarded;
  Messages += o.Messages;
  for (const auto& [l, n] : o.Latency) Latency[l] += n;
}

double CostSummary::MeanLatency() const {
  std::int64_t n = 0;
  double sum = 0;
  for (const auto& [l, count] : Latency) {
    n += count;
    sum += static_cast<double>(l) * static_cast<double>(count);
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

std::uint64_t CostSummary::LatencyPercentile(double p) const {
  std::int64_t n = 0;
  for (const auto& [l, count] : Latency) n += count;
  if (n == 0) return 0;
  // The rank of the p-th percentile, 1-based, rounded up: p of the writes
  // lie at or below the latency found there.
  const auto rank = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(n)));
  std::int64_t seen = 0;
  for (const auto& [l, count] : Latency) {
    seen += count;
    if (seen >= rank) return l;
  }
  return Latency.rbegin()->first;
}

double CostSummary::MessagesPerCommit() const {
  return Committed == 0 ? 0 : static_cast<double>(Messages) / static_cast<double>(Committed);
}

}  // namespace explore
