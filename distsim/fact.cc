/*
 * Turns a Fact value into text in two independent ways: Sentence words it as a clause for an
 * explanation, and KindName gives the bare enumerator name. Both switch on the kind and neither
 * keeps state, so they can be called in any order. Numbers such as Value and Value2 have no fixed
 * meaning: the kind decides what each one is, so the argument order in a format string is the
 * contract with whoever fills the fact. Neither function checks that the fields a kind needs were
 * set, and an unset field prints as its default.
 */
#include "distsim/fact.h"

#include "base/format.h"

namespace distsim {

// Clauses carry no closing full stop, so they can be joined into longer text. An empty Role on a
// kind that starts with it leaves a leading space.
std::string Sentence(const Fact& f) {
  const std::string& n = f.Node;
  switch (f.Kind) {
    case FactKind::NodeLacks:
      return base::Sprintf("%s %s lacks LSN %d (block %d)", f.Role, n, f.LSN, f.Block);
    case FactKind::NodeShows:
      // Value comes before LSN here: Value is what the node shows, LSN what the history has at
      // that block.
      return base::Sprintf("%s %s shows LSN %d at block %d where the committed history has LSN %d", f.Role, n, f.Value,
                           f.Block, f.LSN);
    case FactKind::NodeShowsNew:
      return base::Sprintf(
          "%s %s shows LSN %d at block %d, which the committed "
          "history does not write there",
          f.Role, n, f.Value, f.Block);
    case FactKind::Committed:
      return base::Sprintf("LSN %d was committed at t=%d", f.LSN, f.Time);
    // The higher write is in Value and the lower one in LSN. With LSN=2, Value=3 and Value2=1 it
    // reads that LSN 3 is marked committed while LSN 2 is not, and the committed LSN stays at 1.
    case FactKind::MarkedAbove:
      return base::Sprintf(
          "LSN %d is marked committed while LSN %d below it is "
          "not, so the committed LSN stays at %d",
          f.Value, f.LSN, f.Value2);
    case FactKind::OverCounted:
      return base::Sprintf(
          "LSN %d counts as committed with %d of the %d "
          "acknowledgements %s needs",
          f.LSN, f.Value, f.Value2, f.Role);
    // Value is the later model time here, not a tally as in OverCounted; the tally is Value2 out
    // of Count. Time=4, Value=40, Value2=1, Count=2 gives accepted at t=4, uncommitted at t=40, 1
    // of 2 acknowledgements.
    case FactKind::Uncommitted:
      return base::Sprintf(
          "LSN %d (block %d), accepted at t=%d, is still uncommitted at t=%d "
          "after the quiet period (links healed, "
          "nodes restarted): %d of the %d acknowledgements %s needs count",
          f.LSN, f.Block, f.Time, f.Value, f.Value2, f.Count, f.Role);
    case FactKind::StaysAt:
      return base::Sprintf("the committed LSN stays at %d", f.Value);
    case FactKind::PrimaryLacks:
      return base::Sprintf("primary %s lacks LSN %d, so nothing can send it again", n, f.LSN);
    case FactKind::Discarded:
      // The words "below it" point back to an LSN named in an earlier clause, so this one does not
      // read well alone.
      return base::Sprintf("LSN %d below it was discarded by epoch %d and rejected to its client: settled, not stalled",
                           f.LSN, f.Value);
    case FactKind::HoleBelow:
      return base::Sprintf("%s's log reaches LSN %d (flushed %d) but lacks LSN %d", n, f.Value, f.Value2, f.LSN);
    case FactKind::CountsAbove:
      return base::Sprintf("%s counts towards LSN %d while its log lacks LSN %d", n, f.Value, f.LSN);
    case FactKind::Wrote:
      return base::Sprintf("%s wrote LSN %d as primary and holds it", n, f.LSN);
    case FactKind::Acked:
      return base::Sprintf("%s acknowledged LSN %d at t=%d and holds it", n, f.LSN, f.Time);
    case FactKind::Counted:
      return base::Sprintf("%s counts towards LSN %d and holds it", n, f.LSN);
    case FactKind::FalseAck:
      return base::Sprintf(
          "%s's acknowledgement of LSN %d (t=%d) was false: its "
          "log never held LSN %d",
          n, f.LSN, f.Time, f.LSN);
    // The braces are required: a jump to a later case label may not cross the initialisation of
    // how and again.
    case FactKind::RebuiltWithout: {
      // Time 0 means the node wrote the entry itself, so a real acknowledgement needs a nonzero
      // Time.
      const std::string how = f.Time == 0 ? base::Sprintf("%s wrote LSN %d as primary", n, f.LSN)
                                          : base::Sprintf("%s acknowledged LSN %d at t=%d", n, f.LSN, f.Time);
      // Value is the last rebuild and Step the first, so equal values mean a single rebuild and no
      // suffix. Step=4 with Value=9 adds "(and again at step 9)". Both must be set: a default Step
      // of -1 converts to the largest 64-bit value and would not match a Value of 0.
      const std::string again = f.Value != static_cast<std::uint64_t>(f.Step)
                                    ? base::Sprintf(" (and again at step %d)", f.Value)
                                    : std::string();
      return base::Sprintf("%s and still counts towards it, but its log lacks it since %s was rebuilt at step %d%s",
                           how, n, f.Step, again);
    }
    case FactKind::CountedLacking:
      return base::Sprintf("%s counts towards LSN %d but its log lacks it", n, f.LSN);
    case FactKind::AckFenced:
      return base::Sprintf("%s holds LSN %d, but its acknowledgement was fenced at t=%d by %s", n, f.LSN, f.Time,
                           f.Reason);
    case FactKind::AckLost:
      return base::Sprintf(
          "%s acknowledged LSN %d at t=%d, but the "
          "acknowledgement was lost when %s crashed (#%d)",
          n, f.LSN, f.Time, f.Other, f.Event);
    // Time lies ahead here, when the message is due, unlike the past times of the other
    // acknowledgement kinds.
    case FactKind::AckInFlight:
      return base::Sprintf("%s holds LSN %d; its acknowledgement is in flight, due t=%d", n, f.LSN, f.Time);
    case FactKind::NeverAcked:
      return base::Sprintf("%s holds LSN %d but never acknowledged it", n, f.LSN);
    case FactKind::Lacks:
      return base::Sprintf("%s lacks LSN %d", n, f.LSN);
    case FactKind::EntryInFlight:
      return base::Sprintf("LSN %d is in flight to %s, due t=%d", f.LSN, n, f.Time);
    case FactKind::Stopped:
      return base::Sprintf("%s is stopped", n);
    case FactKind::AtEpoch:
      return base::Sprintf("%s is at epoch %d", n, f.Value);
  }
  // Reached only when Kind holds no named enumerator. With no default label, compilers can warn
  // about a kind that lacks a case.
  return "";
}

// Returns string literals, which live for the whole program, so the caller must not free them. A
// new kind needs a case here as well as in Sentence.
const char* KindName(FactKind k) {
  switch (k) {
    case FactKind::NodeLacks:
      return "NodeLacks";
    case FactKind::NodeShows:
      return "NodeShows";
    case FactKind::NodeShowsNew:
      return "NodeShowsNew";
    case FactKind::Committed:
      return "Committed";
    case FactKind::MarkedAbove:
      return "MarkedAbove";
    case FactKind::OverCounted:
      return "OverCounted";
    case FactKind::Uncommitted:
      return "Uncommitted";
    case FactKind::StaysAt:
      return "StaysAt";
    case FactKind::PrimaryLacks:
      return "PrimaryLacks";
    case FactKind::Discarded:
      return "Discarded";
    case FactKind::HoleBelow:
      return "HoleBelow";
    case FactKind::CountsAbove:
      return "CountsAbove";
    case FactKind::Wrote:
      return "Wrote";
    case FactKind::Acked:
      return "Acked";
    case FactKind::Counted:
      return "Counted";
    case FactKind::FalseAck:
      return "FalseAck";
    case FactKind::RebuiltWithout:
      return "RebuiltWithout";
    case FactKind::CountedLacking:
      return "CountedLacking";
    case FactKind::AckFenced:
      return "AckFenced";
    case FactKind::AckLost:
      return "AckLost";
    case FactKind::AckInFlight:
      return "AckInFlight";
    case FactKind::NeverAcked:
      return "NeverAcked";
    case FactKind::Lacks:
      return "Lacks";
    case FactKind::EntryInFlight:
      return "EntryInFlight";
    case FactKind::Stopped:
      return "Stopped";
    case FactKind::AtEpoch:
      return "AtEpoch";
  }
  return "?";
}

}  // namespace distsim
