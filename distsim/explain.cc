#include "distsim/explain.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "distsim/progress.h"

namespace distsim {
namespace {

// The nodes other than `except` on which the pending write of lsn is
// durable, ascending; "" when there is no such write.
std::string durableOn(const Cluster& c, std::uint64_t lsn, const std::string& except) {
  const auto it = c.Pending.find(lsn);
  if (it == c.Pending.end()) return "";
  std::string out;
  for (const auto& [id, durable] : it->second.DurableOn) {
    if (durable && id != except) out += (out.empty() ? "" : ", ") + id;
  }
  return out;
}

// "promoted r1" for a primary that took over, "primary p" for the first one.
std::string primaryName(const Cluster& c, const std::string& id) {
  const bool first = !c.Coordinator.Members.empty() && c.Coordinator.Members.front() == id;
  return (first ? "primary " : "promoted ") + id;
}

// The facts of a data comparison: which write the node lacks or holds in
// its stead, where that write is committed and durable, and the node's hole.
std::string dataFacts(const Violation& v, const Cluster& c) {
  const std::string who = primaryName(c, v.Node);
  std::string out;
  if (v.HasExpected && !v.HasFound) {
    out = base::Sprintf("%s lacks LSN %d (block %d)", who, v.Expected, v.Block);
  } else if (v.HasExpected) {
    out = base::Sprintf("%s shows LSN %d at block %d where the committed history has LSN %d", who, v.Found,
                        v.Block, v.Expected);
  } else {
    out = base::Sprintf("%s shows LSN %d at block %d, which the committed history does not write there", who,
                        v.Found, v.Block);
  }
  if (!v.HasExpected) return out;
  // Values name their writes: the expected value is the missing write's LSN.
  const std::uint64_t lsn = v.Expected;
  if (const auto it = c.Pending.find(lsn); it != c.Pending.end() && it->second.Committed) {
    out += base::Sprintf(", committed at t=%d", it->second.CommittedAt);
  }
  if (const std::string on = durableOn(c, lsn, v.Node); !on.empty()) out += ", durable on " + on;
  if (const NodeModel* n = c.findNode(v.Node); n != nullptr && !Holds(n->Storage, lsn)) {
    if (n->Storage.ReceivedLSN > lsn) {
      out += base::Sprintf("; %s's log reaches LSN %d (flushed %d) but lacks LSN %d", v.Node, n->Storage.ReceivedLSN,
                           n->Storage.FlushedLSN, lsn);
    }
  }
  return out;
}

std::string facts(const Violation& v, const Cluster& c) {
  const Invariant* of = v.Of;
  if (IsStall(of)) return StallFacts(v, c);
  if (of == &kPrimaryData || of == &kPrimaryMatch || of == &kCommittedData) {
    return dataFacts(v, c);
  }
  if (of == &kCommitDurability) {
    return base::Sprintf("LSN %d counts as committed but is durable on %s only (%s)", v.LSN,
                         durableOn(c, v.LSN, ""), c.Coordinator.Mode);
  }
  if (of == &kCommittedPrefix) {
    const std::uint64_t hole = v.CommittedLSN + 1;
    return base::Sprintf(
        "LSN %d is marked committed while LSN %d below it is not (durable on %s only), so the committed LSN stays at "
        "%d",
        v.LSN, hole, durableOn(c, hole, ""), v.CommittedLSN);
  }
  if (of == &kFutureEpoch) {
    return base::Sprintf("%s runs at epoch %d, above the coordinator's %d", v.Node, v.NodeEpoch, v.CoordinatorEpoch);
  }
  if (of == &kLockHolder) return base::Sprintf("lock %s is held by no thread", v.Lock);
  if (of == &kNoPrimary) return base::Sprintf("the coordinator names primary %q, which does not exist", v.Node);
  return v.Message();
}

// The write a violation is about and the node that should hold it, when it
// has both: the missing write of a data comparison, the uncommitted write
// under a committed prefix (every replica should hold it).
std::uint64_t missingLSN(const Violation& v) {
  if (v.Of == &kCommittedPrefix) return v.CommittedLSN + 1;
  if (v.HasExpected) return v.Expected;
  return 0;
}

}  // namespace

std::string Explanation::Line() const { return Property + " \u2014 violated: " + Facts; }

Explanation Explain(const Violation& v, const Cluster& c) {
  Explanation e;
  e.Property = std::string(PropertyText(v.Guards()));
  e.Facts = facts(v, c);
  return e;
}

Explanation ExplainSimulator(const Violation& v, const Simulator& sim) {
  Explanation e = Explain(v, *sim.Cluster);
  const std::uint64_t lsn = missingLSN(v);
  if (lsn == 0) return e;
  const std::string& node = v.Node;  // empty for a committed prefix: every replica
  // Walk every record, printed or not, in the order they happened.
  bool arrived = false;     // the write of lsn reached node
  bool reordered = false;   // a later write reached node first (said once)
  bool barrierPast = false;  // a barrier passed the hole (said once)
  int row = 0;
  sim.trace.ForEachRecord([&](const Trace::View r) {
    const int at = r.Silent() ? -1 : row;
    if (!r.Silent()) ++row;
    const bool here = node.empty() || r.Node() == node;
    const std::string where = base::Sprintf("t=%d %s on %s", r.Time(), String(r.Kind()), r.Node());
    switch (r.Kind()) {
      case EvShipDeliver:
        if (!here) break;
        if (r.LSN() == lsn) {
          if (r.Outcome() == Outcome::Delivered) {
            arrived = true;
          } else {
            e.Causes.push_back({at, base::Sprintf("%s: the entry of LSN %d was %s%s%s", where, lsn,
                                                  OutcomeText(r.Outcome()),
                                                  r.Fence() != Fence::None ? " by " : "",
                                                  FenceText(r.Fence()))});
          }
        } else if (r.LSN() > lsn && !arrived && !reordered && r.Outcome() == Outcome::Delivered &&
                   !node.empty()) {
          reordered = true;
          e.Causes.push_back({at, base::Sprintf("%s: LSN %d arrived before LSN %d", where, r.LSN(), lsn)});
        }
        break;
      case EvBarrierDeliver:
        if (here && !arrived && !barrierPast && !node.empty() && r.TargetLSN() >= lsn &&
            r.Outcome() == Outcome::Delivered) {
          barrierPast = true;
          e.Causes.push_back({at, base::Sprintf("%s: the barrier for LSN %d passed without LSN %d", where,
                                                r.TargetLSN(), lsn)});
        }
        if (r.TargetLSN() == lsn && r.Outcome() == Outcome::Fenced) {
          e.Causes.push_back({at, base::Sprintf("%s: the barrier for LSN %d was fenced by %s", where, lsn,
                                                FenceText(r.Fence()))});
        }
        break;
      case EvBarrierAck:
        if (r.TargetLSN() == lsn && r.Outcome() == Outcome::Fenced) {
          e.Causes.push_back({at, base::Sprintf("%s: the acknowledgement of LSN %d from %s was lost (%s)", where, lsn,
                                                r.From(), FenceText(r.Fence()))});
        }
        break;
      case EvNodeCrash:
        if (r.Outcome() == Outcome::None) e.Causes.push_back({at, where + ": crash"});
        break;
      case EvPromote:
        if (r.Outcome() == Outcome::None && (node.empty() || r.PromoteID() == node)) {
          e.Causes.push_back({at, base::Sprintf("t=%d Promote: %s became primary", r.Time(), r.PromoteID())});
        }
        break;
      default:
        break;
    }
  });
  return e;
}

Explanation ExplainExplorer(const Violation& v, const Cluster& c) {
  Explanation e = Explain(v, c);
  if (v.Of == &kCommittedPrefix) {
    // A replica that counts towards the marked write while its log lacks the
    // writes below it is why the write could be marked at all.
    if (const auto it = c.Pending.find(v.LSN); it != c.Pending.end()) {
      for (const auto& [id, durable] : it->second.DurableOn) {
        const NodeModel* n = c.findNode(id);
        if (!durable || n == nullptr || Holds(n->Storage, v.CommittedLSN + 1)) continue;
        e.Facts += base::Sprintf("; %s counts towards LSN %d while its log lacks LSN %d", id, v.LSN,
                                 v.CommittedLSN + 1);
      }
    }
  }
  const std::uint64_t lsn = missingLSN(v);
  if (lsn == 0) return e;
  // The explorer's messages all pass through the cluster's delivery log.
  for (const DeliveryResult& d : c.Deliveries) {
    const std::uint64_t about = d.Msg.Kind == MessageKind::Write ? d.Msg.Write.LSN : d.Msg.TargetLSN;
    if (about != lsn || d.Accepted) continue;
    if (!v.Node.empty() && d.Msg.To != v.Node) continue;
    e.Causes.push_back({-1, base::Sprintf("t=%d the %s of LSN %d from %s to %s was fenced by %s", d.Time, d.Msg.Kind,
                                          lsn, d.Msg.From, d.Msg.To, d.Reason)});
  }
  return e;
}

std::string DeliveryLine(const DeliveryResult& d) {
  const std::uint64_t lsn = d.Msg.Kind == MessageKind::Write ? d.Msg.Write.LSN : d.Msg.TargetLSN;
  return base::Sprintf("t=%d %s LSN %d %s->%s: %s", d.Time, d.Msg.Kind, lsn, d.Msg.From, d.Msg.To,
                       d.Accepted ? std::string("delivered") : "fenced by " + d.Reason.String());
}

std::string LogLine(const std::string& id, const Storage& s) {
  std::string out =
      base::Sprintf("log %s: holds %s (received %d, flushed %d)", id, HeldLSNs(s), s.ReceivedLSN, s.FlushedLSN);
  const std::vector<std::uint64_t> holes = Holes(s);
  if (holes.empty()) return out;
  // A long gap is named by its first few LSNs.
  constexpr std::size_t kNamed = 8;
  std::string lacks;
  for (std::size_t i = 0; i < holes.size() && i < kNamed; ++i) {
    lacks += (i == 0 ? "" : ", ") + std::to_string(holes[i]);
  }
  if (holes.size() > kNamed) lacks += base::Sprintf(" and %d more", holes.size() - kNamed);
  return out + "; lacks " + lacks + ": a hole";
}

}  // namespace distsim
