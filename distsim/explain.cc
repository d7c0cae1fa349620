#include "distsim/explain.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "distsim/progress.h"

namespace distsim {
namespace {

// What a run's record shows about the acknowledgements and entries of one
// write, per node. The simulator's trace and the explorer's deliveries
// fill it; the final state says the rest.
struct WriteRecord {
  enum class Ack { None, Arrived, Fenced, Lost, InFlight };
  struct Status {
    Ack Last = Ack::None;            // the latest that happened to an acknowledgement
    std::uint64_t FirstArrived = 0;  // when the first one arrived (counted); 0: none
    std::uint64_t Time = 0;          // Fenced: when; Lost: when it was sent; InFlight: when due
    std::string Reason;              // Fenced: why
    std::string Crashed;             // Lost: the node whose crash took it
    int Event = -1;                  // Lost: that crash's printed trace row
    bool Sent = false;               // any acknowledgement of the write was sent
  };
  std::string Writer;                                    // the primary that accepted the write
  std::map<std::string, Status> Acks;                    // by the acknowledging node
  std::map<std::string, std::uint64_t> EntryDue;         // entries in flight, by receiver: when due
  std::map<std::string, std::pair<int, int>> RebuiltAt;  // explorer: a node's first and last rebuild step
  // Filled from a run's record, so that "never held" and "never
  // acknowledged" can be said.
  bool Known = false;
};

// "promoted r1" for a primary that took over, "primary p" for the first one.
std::string roleOf(const Cluster& c, const std::string& id) {
  const bool first = !c.Coordinator.Members.empty() && c.Coordinator.Members.front() == id;
  return first ? "primary" : "promoted";
}

bool countsOn(const Cluster& c, std::uint64_t lsn, const std::string& id) {
  const auto it = c.Pending.find(lsn);
  if (it == c.Pending.end()) return false;
  const auto on = it->second.DurableOn.find(id);
  return on != it->second.DurableOn.end() && on->second;
}

bool holds(const Cluster& c, const std::string& id, std::uint64_t lsn) {
  const NodeModel* n = c.findNode(id);
  return n != nullptr && Holds(n->Storage, lsn);
}

// The acknowledgements a write needs under the cluster's commit rule.
int needed(const Cluster& c) {
  const CommitMode& mode = c.Coordinator.Mode;
  if (mode == CommitMode::SyncAll) return static_cast<int>(c.Coordinator.Members.size());
  if (mode == CommitMode::SyncQuorum) return c.quorumSize();
  return 0;
}

int countedFor(const Cluster& c, std::uint64_t lsn) {
  int n = 0;
  for (const std::string& id : c.Coordinator.Members) n += countsOn(c, lsn, id) ? 1 : 0;
  return n;
}

// Each member's copy of write lsn, as data and as counted, with what the
// record adds where the two disagree. A simulator log only grows (nothing
// in it loads a snapshot) and an explorer log loses entries only when a
// rebuild loads one, so a node that lacks a write now and was not rebuilt
// since never held it.
// The violation's own node (named) lacks the write already in its finding.
void copyFacts(const Cluster& c, std::uint64_t lsn, const WriteRecord& rec, bool stall, const std::string& named,
               std::vector<Fact>& out) {
  for (const std::string& id : c.Coordinator.Members) {
    const bool counted = countsOn(c, lsn, id);
    const bool held = holds(c, id, lsn);
    const auto a = rec.Acks.find(id);
    const WriteRecord::Status st = a == rec.Acks.end() ? WriteRecord::Status{} : a->second;
    Fact f;
    f.Node = id;
    f.LSN = lsn;
    if (counted && held) {
      if (id == rec.Writer) {
        f.Kind = FactKind::Wrote;
      } else if (st.FirstArrived != 0) {
        f.Kind = FactKind::Acked;
        f.Time = st.FirstArrived;
      } else {
        f.Kind = FactKind::Counted;
      }
    } else if (counted) {
      const auto rebuilt = rec.RebuiltAt.find(id);
      if (rebuilt != rec.RebuiltAt.end() && (id == rec.Writer || st.FirstArrived != 0)) {
        f.Kind = FactKind::RebuiltWithout;
        f.Time = id == rec.Writer ? 0 : st.FirstArrived;
        f.Step = rebuilt->second.first;
        f.Value = static_cast<std::uint64_t>(rebuilt->second.second);
      } else if (rec.Known && rebuilt == rec.RebuiltAt.end() && st.FirstArrived != 0) {
        f.Kind = FactKind::FalseAck;
        f.Time = st.FirstArrived;
      } else {
        f.Kind = FactKind::CountedLacking;
      }
    } else if (held) {
      switch (st.Last) {
        case WriteRecord::Ack::InFlight:
          f.Kind = FactKind::AckInFlight;
          f.Time = st.Time;
          break;
        case WriteRecord::Ack::Lost:
          f.Kind = FactKind::AckLost;
          f.Time = st.Time;
          f.Other = st.Crashed;
          f.Event = st.Event;
          break;
        case WriteRecord::Ack::Fenced:
          f.Kind = FactKind::AckFenced;
          f.Time = st.Time;
          f.Reason = st.Reason;
          break;
        default:
          if (!rec.Known || st.Sent) continue;  // nothing true and useful to add
          f.Kind = FactKind::NeverAcked;
          break;
      }
    } else {
      f.Kind = FactKind::Lacks;
    }
    if (f.Kind != FactKind::Lacks || id != named) out.push_back(f);
    if (!held) {
      if (const auto due = rec.EntryDue.find(id); due != rec.EntryDue.end()) {
        out.push_back(Fact::Of(FactKind::EntryInFlight, id, lsn).WithTime(due->second));
      }
    }
    if (stall && !counted) {
      const NodeModel* n = c.findNode(id);
      if (n != nullptr && !n->Running) {
        out.push_back(Fact::Of(FactKind::Stopped, id, 0));
      } else if (n != nullptr && n->Epoch != c.Coordinator.Epoch) {
        out.push_back(Fact::Of(FactKind::AtEpoch, id, 0).WithValue(n->Epoch));
      }
    }
  }
}

// The violation's own finding: which node lacks which write or shows what
// in its stead, where the write was committed, and the node's hole.
void dataFacts(const Violation& v, const Cluster& c, std::vector<Fact>& out) {
  Fact head = Fact::Of(FactKind::NodeLacks, v.Node, 0).WithBlock(v.Block).WithRole(roleOf(c, v.Node));
  if (v.HasExpected && !v.HasFound) {
    head.Kind = FactKind::NodeLacks;
    head.LSN = v.Expected;
  } else if (v.HasExpected) {
    head.Kind = FactKind::NodeShows;
    head.LSN = v.Expected;
    head.Value = v.Found;
  } else {
    head.Kind = FactKind::NodeShowsNew;
    head.Value = v.Found;
  }
  out.push_back(head);
  if (!v.HasExpected) return;
  // Values name their writes: the expected value is the missing write's LSN.
  const std::uint64_t lsn = v.Expected;
  if (const auto it = c.Pending.find(lsn); it != c.Pending.end() && it->second.Committed) {
    out.push_back(Fact::Of(FactKind::Committed, "", lsn).WithTime(it->second.CommittedAt));
  }
  if (const NodeModel* n = c.findNode(v.Node);
      n != nullptr && !Holds(n->Storage, lsn) && n->Storage.ReceivedLSN > lsn) {
    out.push_back(
        Fact::Of(FactKind::HoleBelow, v.Node, lsn).WithValue(n->Storage.ReceivedLSN).WithValue2(n->Storage.FlushedLSN));
  }
}

// The write a violation is about: the missing write of a data comparison,
// the uncommitted write under a committed prefix, the write a commit or a
// stall concerns; 0 when none.
std::uint64_t writeOf(const Violation& v) {
  if (v.Of == &kCommittedPrefix) return v.CommittedLSN + 1;
  if (v.Of == &kCommitDurability || v.Of == &kWriteStalled) return v.LSN;
  if (v.HasExpected) return v.Expected;
  return 0;
}

std::vector<Fact> factsOf(const Violation& v, const Cluster& c, const WriteRecord& rec) {
  std::vector<Fact> out;
  const Invariant* of = v.Of;
  const std::uint64_t lsn = writeOf(v);
  if (of == &kPrimaryData || of == &kPrimaryMatch || of == &kCommittedData) {
    dataFacts(v, c, out);
  } else if (of == &kCommitDurability) {
    out.push_back(Fact::Of(FactKind::OverCounted, "", v.LSN)
                      .WithValue(static_cast<std::uint64_t>(countedFor(c, v.LSN)))
                      .WithValue2(static_cast<std::uint64_t>(needed(c)))
                      .WithRole(c.Coordinator.Mode.String()));
  } else if (of == &kCommittedPrefix) {
    out.push_back(Fact::Of(FactKind::MarkedAbove, "", lsn).WithValue(v.LSN).WithValue2(v.CommittedLSN));
  } else if (of == &kWriteStalled) {
    out.push_back(Fact::Of(FactKind::Uncommitted, "", v.LSN)
                      .WithBlock(v.Block)
                      .WithTime(v.Since)
                      .WithValue(c.Now)
                      .WithValue2(static_cast<std::uint64_t>(countedFor(c, v.LSN)))
                      .WithCount(needed(c))
                      .WithRole(c.Coordinator.Mode.String()));
  } else {
    return out;
  }
  if (lsn == 0 || !c.Pending.contains(lsn)) return out;
  copyFacts(c, lsn, rec, of == &kWriteStalled, v.HasExpected ? v.Node : "", out);
  if (of == &kCommittedPrefix) {
    // A node that counts towards the marked write while its log lacks the
    // write below it is why the write could be marked at all.
    if (const auto it = c.Pending.find(v.LSN); it != c.Pending.end()) {
      for (const auto& [id, durable] : it->second.DurableOn) {
        if (durable && !holds(c, id, lsn)) {
          out.push_back(Fact::Of(FactKind::CountsAbove, id, lsn).WithValue(v.LSN));
        }
      }
    }
  }
  if (of == &kWriteStalled) {
    const NodeModel* primary = c.Primary();
    if (primary != nullptr && !Holds(primary->Storage, lsn)) {
      out.push_back(Fact::Of(FactKind::PrimaryLacks, primary->ID, lsn));
    }
    if (lsn == v.CommittedLSN + 1) out.push_back(Fact::Of(FactKind::StaysAt, "", lsn).WithValue(v.CommittedLSN));
    // Writes a new epoch discarded are settled, unlike this one: said so
    // that the two are not read as one kind of loss.
    for (auto it = c.Pending.begin(); it != c.Pending.end() && it->first < lsn; ++it) {
      if (it->second.DiscardedBy != 0) {
        out.push_back(Fact::Of(FactKind::Discarded, "", it->first).WithValue(it->second.DiscardedBy));
      }
    }
  }
  return out;
}

std::string join(const std::vector<Fact>& facts) {
  std::string out;
  for (const Fact& f : facts) out += (out.empty() ? "" : "; ") + Sentence(f);
  return out;
}

std::string otherFacts(const Violation& v, const Cluster& c) {
  const Invariant* of = v.Of;
  if (IsStall(of)) return StallFacts(v, c);
  if (of == &kFutureEpoch) {
    return base::Sprintf("%s runs at epoch %d, above the coordinator's %d", v.Node, v.NodeEpoch, v.CoordinatorEpoch);
  }
  if (of == &kLockHolder) return base::Sprintf("lock %s is held by no thread", v.Lock);
  if (of == &kNoPrimary) return base::Sprintf("the coordinator names primary %q, which does not exist", v.Node);
  return v.Message();
}

Explanation explain(const Violation& v, const Cluster& c, const WriteRecord& rec) {
  Explanation e;
  e.Property = std::string(PropertyText(v.Guards()));
  e.Stated = factsOf(v, c, rec);
  e.Facts = e.Stated.empty() ? otherFacts(v, c) : join(e.Stated);
  return e;
}

// The write a violation's causes are about and the node that should hold
// it, when it has both: the missing write of a data comparison, the
// uncommitted write under a committed prefix (every replica should hold it).
std::uint64_t missingLSN(const Violation& v) {
  if (v.Of == &kCommittedPrefix) return v.CommittedLSN + 1;
  if (v.HasExpected) return v.Expected;
  return 0;
}

// What the simulator's trace and queue show about write lsn.
WriteRecord simulatorRecord(const Simulator& sim, std::uint64_t lsn) {
  WriteRecord rec;
  rec.Known = true;
  std::map<std::string, std::string> ackTo;  // a sent acknowledgement not yet arrived: its destination
  int row = 0;
  sim.trace.ForEachRecord([&](const Trace::View r) {
    const int at = r.Silent() ? -1 : row;
    if (!r.Silent()) ++row;
    switch (r.Kind()) {
      case EvWriteStart:
        if (r.Record().Note == NoteKind::Write && r.Record().Aux == lsn) rec.Writer = r.Node();
        break;
      case EvBarrierFsync:
        if (r.TargetLSN() == lsn && r.Record().Note == NoteKind::Fsync) {
          WriteRecord::Status& st = rec.Acks[r.Node()];
          st.Sent = true;
          st.Last = WriteRecord::Ack::None;
          st.Time = r.Time();
          ackTo[r.Node()] = r.From();
        }
        break;
      case EvBarrierAck:
        if (r.TargetLSN() == lsn && !r.Silent()) {
          WriteRecord::Status& st = rec.Acks[r.From()];
          ackTo.erase(r.From());
          if (r.Outcome() == Outcome::Delivered) {
            st.Last = WriteRecord::Ack::Arrived;
            if (st.FirstArrived == 0) st.FirstArrived = r.Time();
          } else if (r.Outcome() == Outcome::Fenced) {
            st.Last = WriteRecord::Ack::Fenced;
            st.Time = r.Time();
            st.Reason = FenceText(r.Fence());
          }
        }
        break;
      case EvNodeCrash:
        // A crash takes every event queued on the node: the acknowledgements
        // on their way to it among them.
        if (r.Outcome() == Outcome::None && at >= 0) {
          for (auto it = ackTo.begin(); it != ackTo.end();) {
            if (it->second != r.Node()) {
              ++it;
              continue;
            }
            WriteRecord::Status& st = rec.Acks[it->first];
            st.Last = WriteRecord::Ack::Lost;
            st.Crashed = r.Node();
            st.Event = at;
            it = ackTo.erase(it);
          }
        }
        break;
      default:
        break;
    }
  });
  for (const SimEvent& e : sim.Queued()) {
    if (e.Kind == EvBarrierAck && e.TargetLSN == lsn) {
      WriteRecord::Status& st = rec.Acks[sim.names->Name(e.From)];
      st.Last = WriteRecord::Ack::InFlight;
      st.Time = e.Time;
    } else if (e.Kind == EvShipDeliver && e.LSN == lsn) {
      const std::string& to = sim.names->Name(e.Node);
      const auto due = rec.EntryDue.find(to);
      if (due == rec.EntryDue.end() || e.Time < due->second) rec.EntryDue[to] = e.Time;
    }
  }
  return rec;
}

// What an explorer walk's steps, deliveries and queue show about write lsn.
WriteRecord explorerRecord(const RandomResult& r, std::uint64_t lsn) {
  WriteRecord rec;
  rec.Known = true;
  const Cluster& c = *r.Cluster;
  for (const DeliveryResult& d : c.Deliveries) {
    const Message& m = d.Msg;
    if (m.Kind == MessageKind::Write && m.Write.LSN == lsn && rec.Writer.empty()) rec.Writer = m.From;
    if (m.Kind != MessageKind::BarrierAck || m.TargetLSN != lsn) continue;
    WriteRecord::Status& st = rec.Acks[m.From];
    st.Sent = true;
    if (d.Accepted) {
      st.Last = WriteRecord::Ack::Arrived;
      if (st.FirstArrived == 0) st.FirstArrived = d.Time;
    } else {
      st.Last = WriteRecord::Ack::Fenced;
      st.Time = d.Time;
      st.Reason = d.Reason.String();
    }
  }
  for (const auto& q : c.Queue) {
    const Message& m = q.msg;
    if (m.Kind == MessageKind::Write && m.Write.LSN == lsn) {
      if (rec.Writer.empty()) rec.Writer = m.From;
      const auto due = rec.EntryDue.find(m.To);
      if (due == rec.EntryDue.end() || q.deliverAt < due->second) rec.EntryDue[m.To] = q.deliverAt;
    } else if (m.Kind == MessageKind::BarrierAck && m.TargetLSN == lsn) {
      WriteRecord::Status& st = rec.Acks[m.From];
      st.Sent = true;
      st.Last = WriteRecord::Ack::InFlight;
      st.Time = q.deliverAt;
    }
  }
  // Only a rebuild after the node vouched for the write can have taken it
  // away: after the step that accepted it (its writer), or after it sent
  // its acknowledgement, a tick before the acknowledgement arrived (any
  // other node). A step's deliveries happen by its clock, and a step before
  // it has an earlier clock.
  std::size_t acceptedAt = 0;
  for (std::size_t i = 0; i < r.Steps.size(); ++i) {
    if (r.Steps[i].Event == RandomEvent::CommitWrite && r.Steps[i].LSN == lsn) acceptedAt = i;
  }
  for (std::size_t i = 0; i < r.Steps.size(); ++i) {
    const RandomStep& s = r.Steps[i];
    if (s.Event != RandomEvent::Rebuild || s.Subject.empty()) continue;
    if (s.Subject == rec.Writer) {
      if (i < acceptedAt) continue;
    } else {
      const auto a = rec.Acks.find(s.Subject);
      if (a == rec.Acks.end() || a->second.FirstArrived == 0 || s.Now + 1 < a->second.FirstArrived) continue;
    }
    const auto [it, first] = rec.RebuiltAt.try_emplace(s.Subject, s.Step, s.Step);
    if (!first) it->second.second = s.Step;
  }
  return rec;
}

}  // namespace

std::string Explanation::Line() const { return Property + " \u2014 violated: " + Facts; }

Explanation Explain(const Violation& v, const Cluster& c) { return explain(v, c, WriteRecord{}); }

Explanation ExplainSimulator(const Violation& v, const Simulator& sim) {
  const std::uint64_t about = writeOf(v);
  Explanation e = explain(v, *sim.Cluster, about != 0 ? simulatorRecord(sim, about) : WriteRecord{});
  const std::uint64_t lsn = missingLSN(v);
  if (lsn == 0) return e;
  const std::string& node = v.Node;  // empty for a committed prefix: every replica
  // Walk every record, printed or not, in the order they happened.
  bool arrived = false;      // the write of lsn reached node
  bool reordered = false;    // a later write reached node first (said once)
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
            e.Causes.push_back(
                {at, base::Sprintf("%s: the entry of LSN %d was %s%s%s", where, lsn, OutcomeText(r.Outcome()),
                                   r.Fence() != Fence::None ? " by " : "", FenceText(r.Fence()))});
          }
        } else if (r.LSN() > lsn && !arrived && !reordered && r.Outcome() == Outcome::Delivered && !node.empty()) {
          reordered = true;
          e.Causes.push_back({at, base::Sprintf("%s: LSN %d arrived before LSN %d", where, r.LSN(), lsn)});
        }
        break;
      case EvBarrierDeliver:
        if (here && !arrived && !barrierPast && !node.empty() && r.TargetLSN() >= lsn &&
            r.Outcome() == Outcome::Delivered) {
          barrierPast = true;
          e.Causes.push_back(
              {at, base::Sprintf("%s: the barrier for LSN %d passed without LSN %d", where, r.TargetLSN(), lsn)});
        }
        if (r.TargetLSN() == lsn && r.Outcome() == Outcome::Fenced) {
          e.Causes.push_back(
              {at, base::Sprintf("%s: the barrier for LSN %d was fenced by %s", where, lsn, FenceText(r.Fence()))});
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

Explanation ExplainExplorer(const Violation& v, const RandomResult& r) {
  const Cluster& c = *r.Cluster;
  const std::uint64_t about = writeOf(v);
  Explanation e = explain(v, c, about != 0 ? explorerRecord(r, about) : WriteRecord{});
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
