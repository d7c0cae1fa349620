/*
 * Keeps the constant table of protocol switches and the named groups of them, and turns a
 * VariantSet into text and back. Both directions rest on kVariants: formatting walks its rows and
 * tests each ID against the set, while parsing looks a name up there first and then among the
 * named sets. A named set is stored as text, so parsing one runs the parser again on its member
 * list.
 */
#include "distsim/variant.h"

#include <algorithm>

#include "base/format.h"

namespace distsim {
namespace {

// Rows stand in the order of VariantID, whose values index the table, so a new row goes at its
// enumerator's position. A trailing false sets InSimulator; rows without it keep the default true.
constexpr Variant kVariants[] = {
    {VariantID::BarrierHoldsPrefix, "barrier-holds-prefix",
     "a barrier is answered only once the replica holds every LSN up to its target (a higher LSN no longer "
     "passes a hole)"},
    {VariantID::PromoteComplete, "promote-complete",
     "promotion refuses a candidate whose log lacks an LSN at or below the committed LSN (and the explorer's "
     "walk offers only the others)"},
    {VariantID::CommitInOrder, "commit-in-order",
     "a write is marked committed only once every lower LSN is (no commit above a hole)"},
    {VariantID::ResendUnacked, "resend-unacked",
     "the primary re-sends each uncommitted write it holds to a replica not durable for it, with its barrier: in "
     "the explorer every tick to each running replica (the entry when the replica lacks it and none is in "
     "flight, the barrier when neither it nor its acknowledgement is), in the simulator when a link to the "
     "replica comes up again or the replica restarts, and a barrier that waits has the entries its replica "
     "lacks shipped again"},
    {VariantID::CatchupNeedsPrimary, "catchup-needs-primary",
     "a catch-up asked for while the primary is down is put off, not attempted and refused (explorer walk)",
     false},
    {VariantID::CatchupFillsHoles, "catchup-fills-holes",
     "a catch-up copies from the replica's first missing LSN, not from its flushed LSN, and escalates to a "
     "rebuild when the primary's log no longer holds it, so a replica with a hole never counts as in sync",
     false},
    {VariantID::PromoteRecounts, "promote-recounts",
     "a promotion counts every running node that holds and has flushed an uncommitted write the new primary "
     "holds as durable for it (acknowledgements lost with the old primary are asked for again)"},
    {VariantID::RedriveTail, "redrive-tail",
     "a primary taking office (a promotion) or restarting counts its own flushed copy of each uncommitted write "
     "it holds and re-ships the write to every replica, with its barrier, so that acknowledgements lost with a "
     "crashed or deposed primary are asked for again"},
    {VariantID::PromoteDiscards, "promote-discards",
     "a promotion discards every uncommitted write its new primary lacks: the write is rejected to its client, "
     "the reference history records it as discarded, and each node joining the epoch replaces its copy by a "
     "discard mark, so the committed LSN passes over it"},
    {VariantID::RebuildEscalated, "rebuild-escalated",
     "once faults stop, a replica a catch-up escalated to a rebuild is rebuilt from the primary's newest snapshot "
     "(taken at the committed LSN when it has none) and is in sync again (explorer quiet period)",
     false},
};

// Members must be spelled as in kVariants, with no space around the commas, because names are
// compared exactly. "promises" leaves out barrier-holds-prefix and promote-recounts; parsed with
// inSimulator it also loses the three members whose row says false, which leaves five.
constexpr NamedVariantSet kNamedSets[] = {
    {"promises",
     "promote-complete,commit-in-order,resend-unacked,catchup-needs-primary,catchup-fills-holes,redrive-tail,"
     "promote-discards,rebuild-escalated",
     "the rules under which the explorer and the simulator's workloads keep every promise, safety and progress"},
};

}  // namespace

std::span<const Variant> Variants() { return kVariants; }

std::span<const NamedVariantSet> NamedVariantSets() { return kNamedSets; }

std::string FormatVariants(const VariantSet& s) {
  std::string out;
  // Walking the table rather than the input makes the text independent of the order of adding:
  // CommitInOrder added before PromoteComplete still prints "promote-complete,commit-in-order".
  for (const Variant& v : kVariants) {
    if (s.Has(v.ID)) out += (out.empty() ? "" : ",") + std::string(v.Name);
  }
  return out.empty() ? "none" : out;
}

std::pair<VariantSet, base::Error> ParseVariants(std::string_view text, bool inSimulator) {
  VariantSet s;
  // "none" counts only as the whole text. Inside a list it is looked up like any name and fails,
  // as does the empty name left by a doubled or trailing comma.
  if (text == "none" || text.empty()) return {s, {}};
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, find returns npos and substr takes the rest, so the last name needs no case
    // of its own.
    const std::string_view name = text.substr(0, comma);
    const auto row = std::find_if(std::begin(kVariants), std::end(kVariants),
                                  [name](const Variant& v) { return v.Name == name; });
    const auto set = std::find_if(std::begin(kNamedSets), std::end(kNamedSets),
                                  [name](const NamedVariantSet& n) { return n.Name == name; });
    // A variant named directly is added even when inSimulator is true and its row says false; only
    // members that come from a set are filtered.
    if (row != std::end(kVariants)) {
      s.Add(row->ID);
    } else if (set != std::end(kNamedSets)) {
      // A set's members are variants of the table (a test parses each).
      const VariantSet members = ParseVariants(set->Members).first;
      // The inner parse left inSimulator at false and so gave the full membership; the filter is
      // applied here.
      for (const Variant& v : kVariants) {
        if (members.Has(v.ID) && (v.InSimulator || !inSimulator)) s.Add(v.ID);
      }
    } else {
      // One unknown name drops whatever was collected before it, so a caller never gets half a
      // list.
      return {VariantSet{}, base::Errorf("unknown variant %q", name)};
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {s, {}};
}

}  // namespace distsim
