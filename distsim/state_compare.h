// An incremental form of EqualState(reference.StateAt(lsn), storage.StateAt(lsn)):
// the safety checks of the simulator and the explorer ask it after every
// step, at an LSN that mostly stays or rises, of a reference and a storage
// that mostly only grow. It keeps both states from the last call and adds
// only what came after, so a call costs what changed, not the whole history.
//
// Invariants:
//   (1) refState is the reference's StateAt(lsn_) built from its first
//       refCount_ writes (the reference is appended in ascending LSN order).
//   (2) nodeState is StateAt(lsn_) of storage_, built from its base snapshot
//       (hasBase_, baseLSN_) and its first nodeCount_ WAL entries, when the
//       WAL held walSize_ entries.
//   (3) Whenever the inputs moved in a way these cannot follow (a lower LSN,
//       another storage, another base snapshot, fewer writes or WAL entries,
//       a WAL entry that arrived at or below lsn_), the next call starts
//       from scratch. Edits in place (a write's value changed where it
//       stands) are not seen: call Reset after making one. The model's one
//       edit in place, a discard mark, lands above every LSN compared so
//       far (a discarded write was never committed), where nothing has
//       been read yet.
//
// Single-threaded; one per checker.
#ifndef DISTSIM_STATE_COMPARE_H_
#define DISTSIM_STATE_COMPARE_H_

#include <cstddef>
#include <cstdint>

#include "distsim/reference.h"
#include "distsim/storage.h"

namespace distsim {

class StateCompare {
 public:
  // EqualState(ref.StateAt(lsn), storage.StateAt(lsn)).
  bool Equal(const Reference& ref, const Storage& storage, std::uint64_t lsn);
  // The two states of the last Equal call: ref.StateAt(lsn) and storage.StateAt(lsn).
  const BlockState& RefState() const { return refState_; }
  const BlockState& NodeState() const { return nodeState_; }
  // Forgets everything; the next call starts from scratch.
  void Reset() { *this = StateCompare{}; }

 private:
  // Brings refState_ to lsn; true when it changed.
  bool advanceRef(const Reference& ref, std::uint64_t lsn);
  // Brings nodeState_ to lsn; true when it changed.
  bool advanceNode(const Storage& storage, std::uint64_t lsn);

  BlockState refState_;
  std::size_t refCount_ = 0;
  std::uint64_t refLSN_ = 0;
  bool refValid_ = false;

  const Storage* storage_ = nullptr;
  BlockState nodeState_;
  std::size_t nodeCount_ = 0;
  std::size_t walSize_ = 0;
  std::uint64_t nodeLSN_ = 0;
  bool hasBase_ = false;
  std::uint64_t baseLSN_ = 0;

  bool equal_ = true;  // the verdict of the last compare
};

}  // namespace distsim

#endif  // DISTSIM_STATE_COMPARE_H_
