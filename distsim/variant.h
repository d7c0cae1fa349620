// Protocol variants: named switches, each replacing one rule of the protocol
// by a candidate fix, so that a fix can be run through the explorer and the
// simulator over many seeds before anyone writes it for real. A cluster
// carries the set it runs under (Cluster::Variants); the empty set is the
// protocol as the catalogue runs it.
//
// Invariants:
//   (1) The empty set changes nothing: every rule reads as it did without
//       variants, so catalogue verdicts, traces and digests stay the same.
//   (2) Each variant changes exactly the one rule its row names, and only in
//       the model operations that rule belongs to.
//   (3) ParseVariants(FormatVariants(s)) == s; FormatVariants lists names in
//       table order, so equal sets print equally.
//
// Thread-safe: the table is a constant; sets are plain values.
#ifndef DISTSIM_VARIANT_H_
#define DISTSIM_VARIANT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace distsim {

// One switch. Values index the variant table. Each comment says where its
// rule lives, and so which runs it can change.
enum class VariantID : std::uint8_t {
  BarrierHoldsPrefix,   // barrier delivery: the cluster's transport and the simulator's event
  PromoteComplete,      // Cluster::Promote: both models, and the simulator's promotion event
  CommitInOrder,        // the commit refresh: both models
  ResendUnacked,        // Cluster::Tick (the explorer) and the simulator's link-up and restart events
  CatchupNeedsPrimary,  // the explorer walk's catch-up step
  CatchupFillsHoles,    // Cluster::CatchUpWithEscalation: scenarios and the explorer's quiet phase
  PromoteRecounts,      // Cluster::Promote: both models
  RedriveTail,          // a primary taking office or restarting: the explorer's steps and the simulator's events
  PromoteDiscards,      // Cluster::Promote and a node's restart: both models
  RebuildEscalated,     // the explorer's quiet period (distsim/progress.h)
};

// One row of the variant table.
struct Variant {
  VariantID ID;
  std::string_view Name;  // what users type: "barrier-holds-prefix"
  std::string_view Rule;  // the rule it changes, in one line
  // Whether the rule is part of a simulator run at all; every rule is part
  // of the explorer's. A variant whose rule the simulator never runs cannot
  // change a simulator run, so running one under it would look like a fix
  // that failed.
  bool InSimulator = true;
};

// Every variant, in table order; adding a variant is adding a row here and
// the rule's switch where the rule lives.
std::span<const Variant> Variants();

// A set of variants; empty is the catalogue's protocol.
class VariantSet {
 public:
  VariantSet() = default;
  bool Has(VariantID v) const { return (bits_ >> static_cast<unsigned>(v)) & 1u; }
  bool Empty() const { return bits_ == 0; }
  VariantSet& Add(VariantID v) {
    bits_ |= 1u << static_cast<unsigned>(v);
    return *this;
  }
  friend bool operator==(const VariantSet&, const VariantSet&) = default;
  friend VariantSet operator|(VariantSet a, const VariantSet& b) {
    a.bits_ |= b.bits_;
    return a;
  }

 private:
  std::uint32_t bits_ = 0;
};

// A named set of variants: a word users type for several rules at once.
// Files and records never carry the word, only its members (FormatVariants
// lists them), so a run saved under a set replays the same if the set's
// membership is later changed.
struct NamedVariantSet {
  std::string_view Name;     // "promises"
  std::string_view Members;  // the members' names, joined by ","
  std::string_view Summary;  // what the set is for, in one line
};
std::span<const NamedVariantSet> NamedVariantSets();

// "none" for the empty set, else the names in table order joined by ",".
std::string FormatVariants(const VariantSet& s);
// Names joined by "," in any order, each a variant or a named set (which
// adds its members; with inSimulator only those whose rule a simulator run
// has, so that a set names what can act on the workload it is given to);
// "none" (or nothing) is the empty set.
// Errors: "unknown variant %q".
std::pair<VariantSet, base::Error> ParseVariants(std::string_view text, bool inSimulator = false);

}  // namespace distsim

#endif  // DISTSIM_VARIANT_H_
