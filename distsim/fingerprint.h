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
// Thread-safe: pure functions.
#ifndef DISTSIM_FINGERPRINT_H_
#define DISTSIM_FINGERPRINT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "distsim/cluster.h"

namespace distsim {

// Appends the canonical bytes of c's state to out (which it does not clear).
void EncodeState(const Cluster& c, std::string& out);

// The 64-bit fingerprint of state bytes, and of a cluster's state.
std::uint64_t FingerprintBytes(std::string_view bytes);
std::uint64_t Fingerprint(const Cluster& c);

// Rebuilds a cluster from bytes EncodeState wrote into out, replacing all of
// it, its variants included. Errors: "distsim: state bytes: ..." for bytes
// that are cut short, carry more than a state, hold an impossible length or
// a variant set that is empty or names no variant; out is then unspecified.
base::Error DecodeState(std::string_view bytes, Cluster& out);

}  // namespace distsim

#endif  // DISTSIM_FINGERPRINT_H_
