// A cluster's state as canonical bytes, its 64-bit fingerprint, and the way
// back from the bytes to a cluster that behaves as the original would: what
// an exhaustive search keeps of each state it has seen (the fingerprint) and
// of each state it has yet to expand (the bytes).
//
// The state is everything a later operation or check can read: the clock,
// the coordinator, the reference history and its snapshots, the protocol
// policy, every node with its storage, the link table, the messages in
// flight in queue order, the pending commits, the LSN counter, the
// catch-up limit and the protocol variants the cluster runs under (later
// steps follow them, so a search that dropped them would go on under the
// default protocol). Not state, and left out: the logs of what happened
// (Deliveries, Rejected), which no operation or check consults, and the
// commit refresh's private memory, which by its own contract changes no
// result.
//
// Invariants:
//   (1) Equal states give equal bytes and equal fingerprints, whatever
//       history led to them; a change of any field of the state changes the
//       bytes (maps are walked in key order, lists in their order, and every
//       string and list carries its length).
//   (2) DecodeState(EncodeState(c)) gives a cluster whose bytes are c's and
//       whose every later operation and check gives c's results, with empty
//       history logs.
//   (3) The fingerprint is a fixed function of the bytes, the same on every
//       compiler and platform. Two different states share one with a
//       chance of about n*n / 2^65 among n states (2e-5 for 25 million).
//   (4) The bytes of a cluster under no variant end with the catch-up
//       limit and say nothing of variants, so the default search's states,
//       fingerprints and counts do not depend on the variant table. A
//       non-empty set follows the catch-up limit as a tag byte (1) and one
//       nonzero varint of bits (bit i: VariantID i). A variant state's
//       bytes cannot equal a default state's: a reader learns where a state
//       ends from the bytes alone, so no state's bytes are a proper prefix
//       of another's, and a variant state's are a state's bytes and two
//       bytes more. The same state with and without variants, or under two
//       different sets, thus has different bytes.
//
// A second identity, StateIdentity::Explorer, keeps only what a later
// explorer step (RunExplorerStep), the explorer's checks (ExplorerChecks) or
// the texts they give (step details, refusals, violations) can read, so that
// an exhaustive search counts states that differ only in the past once:
//   - the clock: only delays matter, so Now is left out and each message's
//     deliverAt is written as its delay from Now (a message already due
//     counts as due at the next tick, as Tick treats it);
//   - when a write committed (CommittedAt) and who acknowledged a write
//     already committed (DurableOn, Write): nothing reads them once
//     Committed is set;
//   - messages stamped with an epoch below the coordinator's: epochs never
//     go down, so each is fenced at its delivery, which changes nothing but
//     the logs; kept under resend-unacked, whose resend looks at what is in
//     flight whatever its epoch;
//   - a stopped node's epoch (a start sets it, and a stopped node is fenced
//     before its epoch is looked at) and every node's role (no operation or
//     check reads it; the coordinator names the primary);
//   - snapshot ids the explorer derives ("snap-<node>-<lsn>" on the node
//     that took it) and the id of a base snapshot (nothing reads it).
// Decoding those bytes gives a cluster whose every later explorer step and
// check gives the original's results (details, errors and violation texts
// included) and whose Explorer bytes after any step equal the original's
// after the same step; the fields left out come back as a fresh cluster's
// (Now 0, epoch 0 for stopped nodes, roles from the coordinator), derived
// snapshot ids as derived. The Full bytes, counts and fingerprints above are
// untouched by it.
//
// Thread-safe: pure functions.
#ifndef DISTSIM_FINGERPRINT_H_
#define DISTSIM_FINGERPRINT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "distsim/cluster.h"

namespace distsim {

// Which states the bytes tell apart.
enum class StateIdentity {
  Full,      // every field of the state
  Explorer,  // what a later explorer step or check reads (see above)
};

// Appends the canonical bytes of c's state to out (which it does not clear).
void EncodeState(const Cluster& c, std::string& out, StateIdentity identity = StateIdentity::Full);

// The 64-bit fingerprint of state bytes, and of a cluster's state.
std::uint64_t FingerprintBytes(std::string_view bytes);
std::uint64_t Fingerprint(const Cluster& c, StateIdentity identity = StateIdentity::Full);

// Rebuilds a cluster from bytes EncodeState wrote with the same identity
// into out, replacing all of it, its variants included. Errors: "distsim:
// state bytes: ..." for bytes that are cut short, carry more than a state,
// hold an impossible length or a variant set that is empty or names no
// variant; out is then unspecified.
base::Error DecodeState(std::string_view bytes, Cluster& out, StateIdentity identity = StateIdentity::Full);

// The explorer identity's bytes come in parts, each written on its own (its
// strings numbered afresh), so that a step that changed one part of the
// cluster only (a link, one node) gives bytes that differ from its
// parent's in that part alone, and a search can splice that part's new
// bytes between the parent's others instead of writing the whole state
// again. The parts, in order: the coordinator, reference and protocol (with
// the number of nodes); each node, by id; the links; the rest (messages,
// pending writes, the LSN counter, the catch-up limit, the variants).
struct StateParts {
  // Where each part begins, then the end: 1 + nodes + 2 parts, so
  // Begin.size() == nodes + 4.
  std::vector<std::uint32_t> Begin;
  std::size_t Node(std::size_t k) const { return 1 + k; }  // the part of the k-th node, by id
  std::size_t Links() const { return Begin.size() - 3; }
};

// EncodeState and DecodeState for the explorer identity that also say
// where each part lies.
void EncodeState(const Cluster& c, std::string& out, StateParts& parts);
base::Error DecodeState(std::string_view bytes, Cluster& out, StateParts& parts);

// The bytes of one part of c's explorer identity, appended to out: the part
// of the node of id (nothing when there is none), or of the links.
void EncodeNodePart(const Cluster& c, const std::string& id, std::string& out);
void EncodeLinksPart(const Cluster& c, std::string& out);

}  // namespace distsim

#endif  // DISTSIM_FINGERPRINT_H_
