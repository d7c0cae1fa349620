// The explorer's two replicas renamed into each other: what the exhaustive
// search's --symmetry counts once. The explorer's steps pick nodes from
// sorted lists by drawn index and the search tries every index, so the
// choices from a state with its replicas' names swapped are the choices
// from the state itself, names swapped; a state and its mirror can stand
// for each other, and a failure's mirror is a failure at the same depth.
// What is not symmetric is the order in which a write's messages to the
// replicas are queued (ascending by name), which the renaming carries over
// as it stands: the search under it is compared with the full search, not
// assumed equal to it (explore/check_test.cc, docs/check.md).
//
// Invariants:
//   (1) Swapped(Swapped(c)) has c's bytes (either identity), and a cluster
//       with no node of either name is its own mirror.
//   (2) MirrorWalk's walk, taken from the mirror of start, makes the same
//       steps as walk from start with every node name swapped (details,
//       subjects, snapshot ids), step for step.
//
// Thread-safe: pure functions.
#ifndef EXPLORE_SYMMETRY_H_
#define EXPLORE_SYMMETRY_H_

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/cluster.h"

namespace explore {

// Two node names to trade: the replicas of the cluster c, when it has
// exactly two members besides its primary; empty names otherwise.
struct ReplicaSwap {
  std::string A, B;
  bool Empty() const { return A.empty(); }
  const std::string& Of(const std::string& id) const { return id == A ? B : id == B ? A : id; }
};
ReplicaSwap ReplicasOf(const distsim::Cluster& c);

// c with every node name traded by s: node keys and ids, the primary,
// links, messages, acknowledgements and the snapshot ids the explorer
// derives from a node's name. The member list keeps its order (a swap
// leaves the set as it was, and no step reads the order). Logs are left
// out.
distsim::Cluster Swapped(const distsim::Cluster& c, const ReplicaSwap& s);

// The walk that makes walk's steps from start with the names traded: each
// step's draws picked so that it acts on the mirror of what the original
// acted on. Errors: a step of walk the mirror cannot follow ("step %d
// (%s) has no mirror: ...").
std::pair<std::vector<std::vector<int>>, base::Error> MirrorWalk(const distsim::Cluster& start,
                                                                 const std::vector<std::vector<int>>& walk,
                                                                 const ReplicaSwap& s);

}  // namespace explore

#endif  // EXPLORE_SYMMETRY_H_
