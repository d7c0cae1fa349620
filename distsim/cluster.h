// One replicated volume in logical time: a coordinator that owns the epoch,
// the primary's identity, the commit mode, the members and the committed LSN;
// one node per member with its own storage; a one-way link table; and a queue
// of in-flight writes, barriers and barrier acknowledgements. Time moves only
// when a caller ticks the cluster, and delivery is where epoch fencing happens.
//
// Invariants:
//   (1) Coordinator.CommittedLSN covers only an unbroken run of committed
//       (or discarded) LSNs from 1 and never moves down; a PendingCommit
//       goes from uncommitted to committed or to discarded once, and
//       DurableOn only grows.
//   (2) A message is applied only when both ends exist and run, the message
//       and the receiver are at the coordinator's epoch and the link is up;
//       otherwise it is dropped for good with the first failing reason
//       ("node_down", then "epoch_mismatch", then "link_down").
//   (3) Every delivery attempt is logged in Deliveries; every drop in Rejected.
//   (4) Members never changes after creation, also not on promotion.
//   (5) LSNs are counted by the cluster (nextLSN), not by a node, so they keep
//       rising across promotions.
//   (6) No operation dereferences a node that Nodes lacks: operations on an
//       unknown id do nothing, answer a neutral value or return an error.
//
// The model is white-box: scenarios and the simulator read and set every
// field directly and call the lower-case operations (deliver, refreshCommits,
// replicaIDs, durableAckCount ...). Nothing caches a field, so a direct change
// (an epoch bump, a node's Running) takes effect at the next operation. The
// one memory of the model's own, refresh_, lets the commit refresh of Tick,
// CommitWrite and the simulator measure only the writes that changed; it
// walks everything again when the mode, the members or the number of pending
// writes differ from what it saw, and refreshCommits always does. A caller
// that changes DurableOn directly calls refreshCommits, as before.
//
// Failures a caller can cause are base::Error values with fixed texts; an
// operation that also yields a value returns std::pair<value, base::Error>.
//
// Single-threaded; a cluster belongs to one scenario at a time. Results depend
// only on the calls made.
#ifndef DISTSIM_CLUSTER_H_
#define DISTSIM_CLUSTER_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/string_enum.h"
#include "distsim/protocol.h"
#include "distsim/recovery.h"
#include "distsim/reference.h"
#include "distsim/storage.h"
#include "distsim/variant.h"

namespace distsim {

// ---------------------------------------------------------------------------
// String enumerations
// ---------------------------------------------------------------------------

// A node's role in the current epoch.
struct Role : base::StringEnum<Role> {
  using StringEnum::StringEnum;
  static const Role Primary;  // accepts writes and ships them
  static const Role Replica;  // receives writes and acknowledges barriers
};
inline const Role Role::Primary{"primary"};
inline const Role Role::Replica{"replica"};

// A node's recovery state, moved by CatchUpWithEscalation.
struct ReplicaNodeState : base::StringEnum<ReplicaNodeState> {
  using StringEnum::StringEnum;
  static const ReplicaNodeState InSync;        // initial state; the gap to the committed LSN is closed
  static const ReplicaNodeState CatchingUp;    // a bounded catch-up left it below the committed LSN
  static const ReplicaNodeState NeedsRebuild;  // too many attempts failed: only a rebuild helps
};
inline const ReplicaNodeState ReplicaNodeState::InSync{"InSync"};
inline const ReplicaNodeState ReplicaNodeState::CatchingUp{"CatchingUp"};
inline const ReplicaNodeState ReplicaNodeState::NeedsRebuild{"NeedsRebuild"};

// What a message carries.
struct MessageKind : base::StringEnum<MessageKind> {
  using StringEnum::StringEnum;
  static const MessageKind Write;       // one write to append
  static const MessageKind Barrier;     // make everything up to TargetLSN durable
  static const MessageKind BarrierAck;  // everything up to TargetLSN is durable
};
inline const MessageKind MessageKind::Write{"write"};
inline const MessageKind MessageKind::Barrier{"barrier"};
inline const MessageKind MessageKind::BarrierAck{"barrier_ack"};

// Why a delivery was fenced. An accepted delivery carries the empty value.
struct MessageRejectReason : base::StringEnum<MessageRejectReason> {
  using StringEnum::StringEnum;
  static const MessageRejectReason NodeDown;       // an end is missing or stopped
  static const MessageRejectReason EpochMismatch;  // message or receiver not at the current epoch
  static const MessageRejectReason LinkDown;       // the link from sender to receiver is cut
};
inline const MessageRejectReason MessageRejectReason::NodeDown{"node_down"};
inline const MessageRejectReason MessageRejectReason::EpochMismatch{"epoch_mismatch"};
inline const MessageRejectReason MessageRejectReason::LinkDown{"link_down"};

// The commit rule of the volume. Any other text commits nothing.
struct CommitMode : base::StringEnum<CommitMode> {
  using StringEnum::StringEnum;
  static const CommitMode SyncAll;     // every member durable
  static const CommitMode SyncQuorum;  // at least quorumSize members durable
  static const CommitMode BestEffort;  // committed at once
};
inline const CommitMode CommitMode::SyncAll{"sync_all"};
inline const CommitMode CommitMode::SyncQuorum{"sync_quorum"};
inline const CommitMode CommitMode::BestEffort{"best_effort"};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The control-plane view.
struct Coordinator {
  std::uint64_t Epoch = 0;           // current epoch; 1 at creation, +1 per promotion
  std::string PrimaryID;             // id of the current primary
  CommitMode Mode;                   // commit rule
  std::vector<std::string> Members;  // initial primary, then replicas as given; never changes
  std::uint64_t CommittedLSN = 0;    // top of the unbroken committed prefix
};
base::FieldList FormatFields(const Coordinator& c);

// One node.
struct NodeModel {
  std::string ID;                 // node id
  distsim::Role Role;             // "primary" or "replica"
  std::uint64_t Epoch = 0;        // the epoch the node believes in
  bool Running = false;           // false while stopped or crashed
  distsim::Storage Storage;       // the node's disk, owned by the node
  ReplicaNodeState ReplicaState;  // recovery state
  int CatchupAttempts = 0;        // failed or unfinished catch-ups since the last success
};

// One message between nodes.
struct Message {
  MessageKind Kind;             // what it carries
  std::string From;             // sender id
  std::string To;               // receiver id
  std::uint64_t Epoch = 0;      // epoch stamped by the sender
  distsim::Write Write;         // the write, for "write"; zero otherwise
  std::uint64_t TargetLSN = 0;  // for "barrier" and "barrier_ack"; 0 for "write"

  friend bool operator==(const Message&, const Message&) = default;
};
base::FieldList FormatFields(const Message& m);

// A queue entry.
struct inFlightMessage {
  std::uint64_t deliverAt = 0;  // tick at or after which it is delivered
  Message msg;
};

// One delivery attempt, accepted or fenced.
struct DeliveryResult {
  Message Msg;
  bool Accepted = false;
  MessageRejectReason Reason;  // empty when accepted
  std::uint64_t Time = 0;      // the tick of the attempt
};
base::FieldList FormatFields(const DeliveryResult& d);

// One fenced message.
struct RejectedMessage {
  Message Msg;
  MessageRejectReason Reason;
  std::uint64_t Time = 0;  // the tick of the attempt
};
base::FieldList FormatFields(const RejectedMessage& r);

// One write the primary accepted, committed or not. Kept for the cluster's
// whole life.
struct PendingCommit {
  distsim::Write Write;                   // the write
  std::map<std::string, bool> DurableOn;  // nodes holding it durably; only grows
  bool Committed = false;                 // set once the commit rule held; never cleared
  std::uint64_t CommittedAt = 0;          // Now when Committed was set
  // The epoch that discarded it (promote-discards: its primary lacked it);
  // 0 while not discarded. A discarded write never commits, and the
  // committed prefix passes over it.
  std::uint64_t DiscardedBy = 0;
};
base::FieldList FormatFields(const PendingCommit& p);

// A running node at epoch, "InSync", with an empty storage.
NodeModel NewNodeModel(const std::string& id, Role role, std::uint64_t epoch);

// ---------------------------------------------------------------------------
// The cluster
// ---------------------------------------------------------------------------

struct Cluster {
  std::uint64_t Now = 0;                                     // logical time in ticks
  distsim::Coordinator Coordinator;                          // owned by the cluster
  distsim::Reference Reference;                              // every write the primary accepted
  ProtocolPolicy Protocol;                                   // version in force; no operation here consults it
  std::map<std::string, NodeModel> Nodes;                    // all nodes, by id
  std::map<std::string, std::map<std::string, bool>> Links;  // Links[from][to] true = up
  std::vector<inFlightMessage> Queue;                        // messages in flight, in queue order
  std::map<std::uint64_t, PendingCommit> Pending;            // every accepted write, by LSN
  std::uint64_t nextLSN = 0;                                 // last LSN handed out
  std::vector<RejectedMessage> Rejected;                     // every fenced message, in order
  std::vector<DeliveryResult> Deliveries;                    // every delivery attempt, in order
  int MaxCatchupAttempts = 10;                               // attempts before "NeedsRebuild"
  VariantSet Variants;                                       // rules replaced by candidate fixes; empty: none


  // --- Copying --------------------------------------------------------------

  // The same as *this = other, but reusing this cluster's memory for every
  // node, link row and pending write whose key both hold: an exhaustive
  // search copies one parent into a scratch cluster for every choice it
  // tries, and the default copy would free and allocate every node's
  // storage each time. A field added to Cluster is copied here too;
  // the unit test compares the result with a plain copy, field by field and
  // by what the two clusters then do.
  void AssignFrom(const Cluster& other);

  // --- Topology -------------------------------------------------------------

  // Nodes[id] becomes a fresh node at the coordinator's epoch (replacing any
  // node of that id); makes an empty link entry for id if it has none.
  // Members is not changed.
  void AddNode(const std::string& id, Role role);
  // Sets the one-way link from -> to up.
  void Connect(const std::string& from, const std::string& to);
  // Removes the one-way link from -> to; nothing when from has no entry.
  void Disconnect(const std::string& from, const std::string& to);
  // Stops the node (storage, role and epoch stay); nothing for an unknown id.
  void StopNode(const std::string& id);
  // Runs the node again at the coordinator's epoch; nothing for an unknown id.
  void StartNode(const std::string& id);
  // Nodes[Coordinator.PrimaryID], or nullptr when there is no such node.
  NodeModel* Primary();
  const NodeModel* Primary() const;
  // The node of id, or nullptr when there is none. Never creates an entry.
  NodeModel* findNode(const std::string& id);
  const NodeModel* findNode(const std::string& id) const;
  // The members other than the primary, ascending.
  std::vector<std::string> replicaIDs() const;
  // Calls f(id) for each id of replicaIDs(), in that order, without building
  // the list (the commit path runs this on every write).
  template <typename F>
  void forEachReplicaID(F&& f) const;

  // --- Transport ------------------------------------------------------------

  // Appends (deliverAt, msg) to the queue.
  void enqueue(const Message& msg, std::uint64_t deliverAt);
  // The primary's two messages for one write and one replica, at the
  // current epoch: the entry (due Now+1) and the barrier (due Now+2).
  void enqueueEntry(const std::string& from, const std::string& to, const Write& w);
  void enqueueBarrier(const std::string& from, const std::string& to, std::uint64_t lsn);
  // The same as enqueue: the way to put arbitrary (stale) traffic on the wire.
  void InjectMessage(const Message& msg, std::uint64_t deliverAt);
  // Advances Now by one, delivers every due message in queue order, then
  // refreshes commits. Messages created during the tick are queued ahead of
  // the older ones not yet due. Under resend-unacked it first queues again
  // what no replica acknowledged (distsim/variant.h).
  void Tick();
  // Tick n times; nothing when n <= 0.
  void TickN(int n);
  // Applies the fencing checks and, when they pass, the message. Always true:
  // the message is consumed (applied, fenced, or re-queued as a new entry).
  bool deliver(const Message& msg);
  // Logs one delivery attempt; a fenced one also goes to Rejected.
  void recordDelivery(const Message& msg, bool accepted, MessageRejectReason reason);
  // Number of Rejected entries with that reason.
  int RejectedByReason(MessageRejectReason reason) const;
  // Number of accepted deliveries.
  int AcceptedCount() const;
  // Number of accepted deliveries of that kind.
  int AcceptedByKind(MessageKind kind) const;

  // --- Commit path ----------------------------------------------------------

  // Makes a write of block on the primary: next LSN, primary log and flush,
  // reference, pending commit, commit refresh, then a write (due Now+1) and a
  // barrier (due Now+2) to each replica in ascending order. Returns the LSN,
  // or 0 with nothing changed when the primary is missing, stopped or not at
  // the coordinator's epoch.
  std::uint64_t CommitWrite(std::uint64_t block);
  // A node writing on its own authority at staleEpoch: its own next LSN, its
  // own storage only, a write and a barrier to every other member, five
  // ticks. Returns the messages sent minus those fenced during the ticks;
  // 0 when the node is missing or stopped.
  int StaleWrite(const std::string& staleNodeID, std::uint64_t staleEpoch, std::uint64_t block);
  // len(Members)/2 + 1.
  int quorumSize() const;
  // Members marked durable in p.DurableOn; 0 for nullptr.
  int durableAckCount(const PendingCommit* p) const;
  // Whether p meets the commit mode now; false for nullptr and for a
  // discarded write.
  bool commitSatisfied(const PendingCommit* p) const;
  // Marks every pending write whose rule holds committed (at Now), then
  // raises CommittedLSN over the unbroken committed run. Walks every pending
  // write: the form for callers that changed pending writes directly.
  void refreshCommits();
  // The same result as refreshCommits when the only changes since the last
  // refresh are pending writes that the model created or acknowledged (each
  // noted with notePending), at a cost that does not grow with history: only
  // those writes are measured against the rule. The model's own paths use it.
  // When the mode, the members or the number of pending writes differ from
  // what the last refresh saw, it walks everything as refreshCommits does.
  void refreshNoted();
  // notePending(lsn, created), then refreshNoted().
  void refreshCommitsAfter(std::uint64_t lsn, bool created);
  // Remembers that the pending write lsn was just created (created) or just
  // gained an acknowledgement, for the next refreshNoted.
  void notePending(std::uint64_t lsn, bool created) {
    if (created) ++refresh_.pending;
    refresh_.noted.push_back(lsn);
  }
  // The highest LSN a commit refresh has ever marked committed: while it lies
  // at or below the committed LSN, no write above the committed prefix is
  // marked (the explorer's committed-prefix check reads it instead of every
  // pending write). A write marked committed directly is not counted.
  std::uint64_t HighestMarkedCommitted() const { return refresh_.highestMarked; }

  // The redrive-tail rule of the cluster's transport (distsim/variant.h):
  // for each uncommitted write it holds, the primary flushes and counts its
  // own copy and queues a write (due Now+1) and a barrier (due Now+2) to
  // each replica, at the current epoch, as CommitWrite first did; then
  // refreshes commits. Nothing when the primary is missing, stopped
  // or not at the current epoch. It does not look at the variant set: the
  // explorer's steps call it where the rule applies (a promotion, the
  // primary's restart), and the simulator sends its own events instead.
  void RedriveTail();

  // --- Recovery, rebuild and promotion -------------------------------------

  // Opens the next epoch with newPrimaryID as primary; running nodes join it.
  // Errors: "distsim: cannot promote missing/down node %s"; under the
  // promote-complete variant "distsim: cannot promote %s: it lacks committed
  // LSN %d" (distsim/variant.h lists what each variant changes here).

  base::Error Promote(const std::string& newPrimaryID);
  // Copies the primary's log entries in (startExclusive, endInclusive] into
  // the replica, then flushes the replica up to endInclusive.
  // Errors: missing primary or replica; either not running.
  base::Error RecoverReplicaFromPrimary(const std::string& replicaID, std::uint64_t startExclusive,
                                        std::uint64_t endInclusive);
  // As RecoverReplicaFromPrimary, copying at most maxWrites entries and
  // flushing to the last one copied. Returns that LSN (startExclusive when
  // nothing was copied, also with an error).
  [[nodiscard]] std::pair<std::uint64_t, base::Error> RecoverReplicaFromPrimaryPartial(const std::string& replicaID,
                                                                                       std::uint64_t startExclusive,
                                                                                       std::uint64_t endInclusive,
                                                                                       int maxWrites);
  // Catch-up under a reservation: one tick per copied entry; stops (keeping
  // and flushing what was copied) once Now reaches reservationExpiry.
  // Errors: missing; not running; reservation expired; incomplete range.
  base::Error RecoverReplicaFromPrimaryReserved(const std::string& replicaID, std::uint64_t startExclusive,
                                                std::uint64_t endInclusive, std::uint64_t reservationExpiry);
  // Replaces the replica's disk by the primary's snapshot, then copies the
  // log tail up to targetLSN and flushes there. Does not look at Running.
  // Errors: missing primary or replica; snapshot missing.
  base::Error RebuildReplicaFromSnapshot(const std::string& replicaID, const std::string& snapshotID,
                                         std::uint64_t targetLSN);
  // As RebuildReplicaFromSnapshot, copying at most maxWrites tail entries and
  // flushing to the last LSN reached (the snapshot's when none). Errors come
  // with LSN 0.
  [[nodiscard]] std::pair<std::uint64_t, base::Error> RebuildReplicaFromSnapshotPartial(const std::string& replicaID,
                                                                                        const std::string& snapshotID,
                                                                                        std::uint64_t targetLSN,
                                                                                        int maxWrites);
  // One bounded catch-up (batchSize entries) towards the committed LSN of
  // this moment; moves ReplicaState and CatchupAttempts and escalates to
  // "NeedsRebuild" at MaxCatchupAttempts. True when the replica has caught up.
  // Under catchup-fills-holes it starts at the replica's first hole and
  // escalates at once when the primary's log no longer holds it.
  bool CatchUpWithEscalation(const std::string& replicaID, int batchSize);
  // Under promote-discards: puts the discard mark of every write the
  // cluster has discarded into the node's log, as a node joining the epoch
  // that discarded them does (at the promotion, or when it restarts).
  // Nothing for an unknown id.
  void ApplyDiscards(const std::string& id);
  // The node's state at the committed LSN must equal the reference's.
  // Errors: missing node; mismatch (with both states).
  base::Error AssertCommittedRecoverable(const std::string& nodeID) const;

 private:
  // What the last commit refresh saw, so that the next one measures only the
  // writes that changed since (refreshCommitsAfter). Not part of the model,
  // and not for scenarios to touch.
  struct RefreshState {
    bool valid = false;                   // false: the next refresh walks everything
    CommitMode mode;                      // Coordinator.Mode then
    std::vector<std::string> members;     // Coordinator.Members then
    std::size_t pending = 0;              // Pending.size() after it, plus writes created since
    std::vector<std::uint64_t> noted;     // LSNs created or acknowledged since, in any order
    std::uint64_t highestMarked = 0;      // the highest LSN a refresh has marked committed
  };
  RefreshState refresh_;
  std::vector<inFlightMessage> tickScratch_;  // Tick's buffer, kept to spare an allocation per tick
};

// Calls f with the ids of `members` for which keep(id) holds, in ascending
// order. Sorts pointers in a small buffer when there are few members (there
// always are), so that the hot paths allocate nothing.
template <typename Keep, typename F>
void forEachSortedID(const std::vector<std::string>& members, Keep&& keep, F&& f) {
  constexpr std::size_t kSmall = 16;
  std::array<const std::string*, kSmall> small{};
  std::vector<const std::string*> large;
  const std::string** ids = small.data();
  if (members.size() > kSmall) {
    large.resize(members.size());
    ids = large.data();
  }
  std::size_t n = 0;
  for (const std::string& id : members) {
    if (keep(id)) ids[n++] = &id;
  }
  std::sort(ids, ids + n, [](const std::string* a, const std::string* b) { return *a < *b; });
  for (std::size_t i = 0; i < n; ++i) f(*ids[i]);
}

template <typename F>
void Cluster::forEachReplicaID(F&& f) const {
  const std::string& primary = Coordinator.PrimaryID;
  forEachSortedID(
      Coordinator.Members, [&primary](const std::string& id) { return id != primary; }, f);
}

// A cluster with protocol "v2"; see NewClusterWithProtocol.
std::unique_ptr<Cluster> NewCluster(CommitMode mode, const std::string& primaryID,
                                    const std::vector<std::string>& replicaIDs);
// A cluster at epoch 1 with primaryID and the replicas (in that member order),
// every node running and "InSync", and a full mesh of up links.
std::unique_ptr<Cluster> NewClusterWithProtocol(CommitMode mode, ProtocolVersion proto, const std::string& primaryID,
                                                const std::vector<std::string>& replicaIDs);

}  // namespace distsim

#endif  // DISTSIM_CLUSTER_H_
