// Which LSNs a node's log holds: a base snapshot counts as holding every LSN
// up to its own, and the WAL holds the LSNs of its entries. The protocol's
// rules (a barrier's prefix, a promotion's completeness, a catch-up's start)
// and the texts that explain a run both read a log through these, so that
// "holds" means one thing everywhere.
//
// Invariants:
//   (1) Every answer depends only on the storage's BaseSnapshot and WAL (and,
//       for Holes, its ReceivedLSN); none changes the storage.
//   (2) They rely on storage invariant (1): the WAL ascends by LSN with one
//       entry per LSN.
//
// Thread-compatible: pure functions of their arguments.
#ifndef DISTSIM_HELD_H_
#define DISTSIM_HELD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "distsim/storage.h"

namespace distsim {

// Whether s holds lsn.
bool Holds(const Storage& s, std::uint64_t lsn);
// Whether s holds every LSN from 1 through lsn: no hole up to lsn. The
// barrier rule reads it.
bool HoldsThrough(const Storage& s, std::uint64_t lsn);
// The lowest LSN from 1 through lsn that s lacks; 0 when it lacks none.
std::uint64_t FirstLacking(const Storage& s, std::uint64_t lsn);

// The LSNs s holds, as ranges: "1-3, 5". "none" when empty.
std::string HeldLSNs(const Storage& s);
// The LSNs up to its received mark that s lacks (its holes), ascending.
std::vector<std::uint64_t> Holes(const Storage& s);

}  // namespace distsim

#endif  // DISTSIM_HELD_H_
