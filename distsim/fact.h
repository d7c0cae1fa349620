// One thing an explanation states about a run, as a value: which node, which
// write, when, and what happened, so that a test can check it against the
// run's own record rather than reading a sentence back.
//
// The facts keep two things apart that the protocol's bookkeeping mixes:
// what a node's log holds (data) and whether the primary counts the node's
// acknowledgement towards a write (the commit rule's DurableOn). Where the
// two disagree, a fact says why: an acknowledgement that was false, stale,
// fenced, lost with a crashed primary or still in flight.
//
// Invariants:
//   (1) A fact is only stated when the run's record shows it; each kind
//       names below exactly what it claims, and Sentence says no more.
//   (2) Times are model times (t=), Event is a row of the printed simulator
//       trace, Step an explorer step; -1 (or 0 for times) where unused.
//
// Thread-compatible: plain values.
#ifndef DISTSIM_FACT_H_
#define DISTSIM_FACT_H_

#include <cstdint>
#include <string>
#include <utility>

namespace distsim {

// Each kind names the fields it uses; the rest stay empty.
enum class FactKind : std::uint8_t {
  // The violation's own finding, read from the state it was found in.
  NodeLacks,     // Node (Role "primary" or "promoted") lacks LSN, block Block
  NodeShows,     // Node shows Value at block Block where the history has LSN
  NodeShowsNew,  // Node shows Value at block Block, which the history does not write there
  Committed,     // LSN was committed at Time
  MarkedAbove,   // LSN Value is marked committed while LSN is not; the committed LSN stays at Value2
  OverCounted,   // LSN counts as committed with Value of the Value2 acknowledgements Role (the mode) needs
  // A stall: LSN, block Block, accepted at Time, uncommitted at Value after
  // the quiet period; Value2 of the Count acknowledgements Role needs count.
  Uncommitted,
  StaysAt,       // the committed LSN stays at Value, below LSN
  PrimaryLacks,  // a stall's primary Node lacks LSN, so nothing can send it again
  Discarded,     // a stall's LSN below it was discarded by epoch Value (promote-discards): settled, not stalled
  HoleBelow,     // Node's log reaches Value (flushed Value2) but lacks LSN
  CountsAbove,   // Node counts towards LSN Value while its log lacks LSN

  // One node's copy of one write: counted (DurableOn) and held (its log).
  Wrote,     // counted, held: Node wrote LSN as primary
  Acked,     // counted, held: Node's acknowledgement of LSN arrived at Time
  Counted,   // counted, held: by no acknowledgement the record shows (a recount)
  FalseAck,  // counted, not held: acknowledged at Time; Node's log never held LSN
  // Counted, not held: acknowledged at Time (0: written by Node as primary);
  // Node was rebuilt at Step (its first rebuild) and Value (its last), and
  // lacks LSN since.
  RebuiltWithout,
  CountedLacking,  // counted, not held, nothing more known
  AckFenced,       // held, not counted: the acknowledgement was fenced at Time by Reason
  AckLost,         // held, not counted: sent at Time, lost when Other crashed (trace row Event)
  AckInFlight,     // held, not counted: the acknowledgement is in flight, due Time
  NeverAcked,      // held, not counted: Node sent no acknowledgement of LSN
  Lacks,           // not held, not counted
  EntryInFlight,   // the entry of LSN is in flight to Node, due Time
  Stopped,         // a stall's Node is stopped
  AtEpoch,         // a stall's Node runs at epoch Value, not the coordinator's
};

struct Fact {
  FactKind Kind = FactKind::Lacks;
  std::string Node;
  std::uint64_t LSN = 0;
  std::uint64_t Block = 0;
  std::uint64_t Time = 0;
  std::uint64_t Value = 0;
  std::uint64_t Value2 = 0;
  int Count = 0;
  int Event = -1;      // a row of the printed simulator trace
  int Step = -1;       // an explorer step
  std::string Role;    // "primary", "promoted" or the commit mode, as the kind says
  std::string Other;   // the crashed primary of AckLost
  std::string Reason;  // why a message was fenced

  // Fact::Of(FactKind::EntryInFlight, "r1", 1).WithTime(16): a kind, its
  // node and write, then whatever else the kind names.
  static Fact Of(FactKind kind, std::string node, std::uint64_t lsn) {
    Fact f;
    f.Kind = kind;
    f.Node = std::move(node);
    f.LSN = lsn;
    return f;
  }
  Fact WithBlock(std::uint64_t v) && {
    Block = v;
    return std::move(*this);
  }
  Fact WithTime(std::uint64_t v) && {
    Time = v;
    return std::move(*this);
  }
  Fact WithValue(std::uint64_t v) && {
    Value = v;
    return std::move(*this);
  }
  Fact WithValue2(std::uint64_t v) && {
    Value2 = v;
    return std::move(*this);
  }
  Fact WithCount(int v) && {
    Count = v;
    return std::move(*this);
  }
  Fact WithRole(std::string v) && {
    Role = std::move(v);
    return std::move(*this);
  }

  bool operator==(const Fact&) const = default;
};

// The fact as a clause of the explanation: "r1's acknowledgement of LSN 1
// (t=12) was false: its log never held LSN 1".
std::string Sentence(const Fact& f);

// "NodeLacks", ... for test failure messages.
const char* KindName(FactKind k);

}  // namespace distsim

#endif  // DISTSIM_FACT_H_
