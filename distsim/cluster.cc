// Cluster records, topology and transport with epoch fencing.
#include "distsim/cluster.h"

#include <algorithm>

#include "distsim/held.h"

namespace distsim {

base::FieldList FormatFields(const Coordinator& c) {
  return base::Fields("Epoch", c.Epoch, "PrimaryID", c.PrimaryID, "Mode", c.Mode, "Members", c.Members, "CommittedLSN",
                      c.CommittedLSN);
}

base::FieldList FormatFields(const Message& m) {
  return base::Fields("Kind", m.Kind, "From", m.From, "To", m.To, "Epoch", m.Epoch, "Write", m.Write, "TargetLSN",
                      m.TargetLSN);
}

base::FieldList FormatFields(const DeliveryResult& d) {
  return base::Fields("Msg", d.Msg, "Accepted", d.Accepted, "Reason", d.Reason, "Time", d.Time);
}

base::FieldList FormatFields(const RejectedMessage& r) {
  return base::Fields("Msg", r.Msg, "Reason", r.Reason, "Time", r.Time);
}

base::FieldList FormatFields(const PendingCommit& p) {
  return base::Fields("Write", p.Write, "DurableOn", p.DurableOn, "Committed", p.Committed, "CommittedAt",
                      p.CommittedAt);
}

namespace {

// to = from, key by key: an entry whose key both hold is assigned in place
// (reusing its value's memory: vectors their capacity, maps their tree
// nodes), an entry only `to` holds is erased, one only `from` holds is
// inserted in order.
template <typename Map>
void assignMap(Map& to, const Map& from) {
  const auto less = to.key_comp();
  auto t = to.begin();
  for (const auto& entry : from) {
    while (t != to.end() && less(t->first, entry.first)) t = to.erase(t);
    if (t != to.end() && !less(entry.first, t->first)) {
      t->second = entry.second;
      ++t;
    } else {
      to.emplace_hint(t, entry);
    }
  }
  to.erase(t, to.end());
}

}  // namespace

void Cluster::AssignFrom(const Cluster& other) {
  if (this == &other) return;
  Now = other.Now;
  Coordinator = other.Coordinator;
  Reference = other.Reference;
  Protocol = other.Protocol;
  assignMap(Nodes, other.Nodes);
  assignMap(Links, other.Links);
  Queue = other.Queue;
  assignMap(Pending, other.Pending);
  nextLSN = other.nextLSN;
  Rejected = other.Rejected;
  Deliveries = other.Deliveries;
  MaxCatchupAttempts = other.MaxCatchupAttempts;
  Variants = other.Variants;
  refresh_ = other.refresh_;
  // tickScratch_ is Tick's spare buffer: what it holds between ticks means
  // nothing, so it stays.
}

NodeModel NewNodeModel(const std::string& id, Role role, std::uint64_t epoch) {
  NodeModel n;
  n.ID = id;
  n.Role = std::move(role);
  n.Epoch = epoch;
  n.Running = true;
  n.Storage = NewStorage();
  n.ReplicaState = ReplicaNodeState::InSync;
  n.CatchupAttempts = 0;
  return n;
}

std::unique_ptr<Cluster> NewCluster(CommitMode mode, const std::string& primaryID,
                                    const std::vector<std::string>& replicaIDs) {
  return NewClusterWithProtocol(std::move(mode), ProtocolVersion::V2, primaryID, replicaIDs);
}

std::unique_ptr<Cluster> NewClusterWithProtocol(CommitMode mode, ProtocolVersion proto, const std::string& primaryID,
                                                const std::vector<std::string>& replicaIDs) {
  auto c = std::make_unique<Cluster>();
  std::vector<std::string> members{primaryID};
  members.insert(members.end(), replicaIDs.begin(), replicaIDs.end());
  c->Coordinator.Epoch = 1;
  c->Coordinator.PrimaryID = primaryID;
  c->Coordinator.Mode = std::move(mode);
  c->Coordinator.Members = members;
  c->Coordinator.CommittedLSN = 0;
  c->Reference = NewReference();
  c->Protocol = ProtocolPolicy{std::move(proto)};
  c->MaxCatchupAttempts = 10;
  // Room for the logs of a short run, so that they do not move while it is
  // young; a longer run grows them as usual.
  c->Deliveries.reserve(128);
  c->Rejected.reserve(32);
  c->AddNode(primaryID, Role::Primary);
  for (const std::string& id : replicaIDs) c->AddNode(id, Role::Replica);
  for (const std::string& from : members) {
    for (const std::string& to : members) {
      if (from != to) c->Connect(from, to);
    }
  }
  return c;
}

// --- Topology ---------------------------------------------------------------

void Cluster::AddNode(const std::string& id, Role role) {
  Nodes[id] = NewNodeModel(id, std::move(role), Coordinator.Epoch);
  Links.try_emplace(id);
}

void Cluster::Connect(const std::string& from, const std::string& to) { Links[from][to] = true; }

void Cluster::Disconnect(const std::string& from, const std::string& to) {
  auto it = Links.find(from);
  if (it == Links.end()) return;
  it->second.erase(to);
}

void Cluster::StopNode(const std::string& id) {
  if (NodeModel* n = findNode(id)) n->Running = false;
}

void Cluster::StartNode(const std::string& id) {
  if (NodeModel* n = findNode(id)) {
    n->Running = true;
    // A restarted node learns the current epoch from the coordinator at once.
    n->Epoch = Coordinator.Epoch;
    if (Variants.Has(VariantID::PromoteDiscards)) ApplyDiscards(id);
  }
}

NodeModel* Cluster::findNode(const std::string& id) {
  auto it = Nodes.find(id);
  return it == Nodes.end() ? nullptr : &it->second;
}

const NodeModel* Cluster::findNode(const std::string& id) const {
  auto it = Nodes.find(id);
  return it == Nodes.end() ? nullptr : &it->second;
}

NodeModel* Cluster::Primary() { return findNode(Coordinator.PrimaryID); }

const NodeModel* Cluster::Primary() const { return findNode(Coordinator.PrimaryID); }

std::vector<std::string> Cluster::replicaIDs() const {
  std::vector<std::string> ids;
  for (const std::string& id : Coordinator.Members) {
    if (id != Coordinator.PrimaryID) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

// Under the resend-unacked variant, at the start of each tick: for every
// uncommitted write the primary holds and each running replica not durable
// for it, queues the write again when the replica lacks it and no copy is in
// flight, and its barrier when neither the barrier nor its acknowledgement
// is.
void resendUnacked(Cluster& c) {
  NodeModel* primary = c.Primary();
  if (primary == nullptr || !primary->Running || primary->Epoch != c.Coordinator.Epoch) return;
  // Only writes above the committed prefix can still be waiting; each goes
  // again to a replica that neither vouched for it nor has a copy of it (or
  // its barrier) on the way, so a retry never doubles what is in flight.
  for (auto it = c.Pending.upper_bound(c.Coordinator.CommittedLSN); it != c.Pending.end(); ++it) {
    const PendingCommit& p = it->second;
    if (p.Committed || p.DiscardedBy != 0) continue;
    const std::uint64_t lsn = it->first;
    const distsim::Write* held = primary->Storage.Entry(lsn);
    if (held == nullptr) continue;
    c.forEachReplicaID([&](const std::string& id) {
      const NodeModel* replica = c.findNode(id);
      if (replica == nullptr || !replica->Running) return;
      const auto durable = p.DurableOn.find(id);
      if (durable != p.DurableOn.end() && durable->second) return;
      // The entry and the barrier are looked at apart: a barrier that polls
      // for an entry the replica lacks (under barrier-holds-prefix it polls
      // while a hole lies below) must not keep the entry from being sent.
      const bool entryInFlight = std::any_of(c.Queue.begin(), c.Queue.end(), [&](const inFlightMessage& q) {
        return q.msg.To == id && q.msg.Kind == MessageKind::Write && q.msg.Write.LSN == lsn;
      });
      const bool barrierInFlight = std::any_of(c.Queue.begin(), c.Queue.end(), [&](const inFlightMessage& q) {
        const Message& m = q.msg;
        return (m.To == id && m.Kind == MessageKind::Barrier && m.TargetLSN == lsn) ||
               (m.From == id && m.Kind == MessageKind::BarrierAck && m.TargetLSN == lsn);
      });
      if (!entryInFlight && !Holds(replica->Storage, lsn)) c.enqueueEntry(primary->ID, id, *held);
      if (!barrierInFlight) c.enqueueBarrier(primary->ID, id, lsn);
    });
  }
}

}  // namespace

// --- Transport --------------------------------------------------------------

void Cluster::RedriveTail() {
  NodeModel* primary = Primary();
  if (primary == nullptr || !primary->Running || primary->Epoch != Coordinator.Epoch) return;
  for (auto it = Pending.upper_bound(Coordinator.CommittedLSN); it != Pending.end(); ++it) {
    if (it->second.Committed || it->second.DiscardedBy != 0) continue;
    const std::uint64_t lsn = it->first;
    const distsim::Write* held = primary->Storage.Entry(lsn);
    if (held == nullptr) continue;
    // Its own copy counts as the copy of a write it takes does: made
    // durable at once.
    primary->Storage.AdvanceFlush(lsn);
    it->second.DurableOn[primary->ID] = true;
    forEachReplicaID([&](const std::string& id) {
      enqueueEntry(primary->ID, id, *held);
      enqueueBarrier(primary->ID, id, lsn);
    });
  }
  refreshCommits();
}

void Cluster::enqueue(const Message& msg, std::uint64_t deliverAt) { Queue.push_back(inFlightMessage{deliverAt, msg}); }

void Cluster::enqueueEntry(const std::string& from, const std::string& to, const Write& w) {
  Message write;
  write.Kind = MessageKind::Write;
  write.From = from;
  write.To = to;
  write.Epoch = Coordinator.Epoch;
  write.Write = w;
  enqueue(write, Now + 1);
}

void Cluster::enqueueBarrier(const std::string& from, const std::string& to, std::uint64_t lsn) {
  Message barrier;
  barrier.Kind = MessageKind::Barrier;
  barrier.From = from;
  barrier.To = to;
  barrier.Epoch = Coordinator.Epoch;
  barrier.TargetLSN = lsn;
  enqueue(barrier, Now + 2);
}

void Cluster::InjectMessage(const Message& msg, std::uint64_t deliverAt) { enqueue(msg, deliverAt); }

void Cluster::Tick() {
  ++Now;
  if (Variants.Has(VariantID::ResendUnacked)) resendUnacked(*this);
  // Deliveries of this tick may enqueue (acks, barrier retries); they go into
  // a fresh queue so that nothing created now is delivered in the same tick.
  // The not-yet-due entries keep their order and go after the new ones; they
  // are compacted within the taken buffer, which becomes the next scratch.
  std::vector<inFlightMessage> taken;
  taken.swap(Queue);
  Queue.swap(tickScratch_);
  Queue.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i].deliverAt > Now || !deliver(taken[i].msg)) {
      if (kept != i) taken[kept] = std::move(taken[i]);
      ++kept;
    }
  }
  Queue.insert(Queue.end(), std::make_move_iterator(taken.begin()),
               std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(kept)));
  taken.clear();
  tickScratch_.swap(taken);
  refreshNoted();
}

void Cluster::TickN(int n) {
  for (int i = 0; i < n; ++i) Tick();
}

bool Cluster::deliver(const Message& msg) {
  // The order of the checks decides the reason a scenario sees: a dead end
  // first, then a stale epoch (whatever the link), then a cut link.
  NodeModel* from = findNode(msg.From);
  NodeModel* to = findNode(msg.To);
  if (from == nullptr || to == nullptr || !from->Running || !to->Running) {
    recordDelivery(msg, false, MessageRejectReason::NodeDown);
    return true;
  }
  // The sender's own epoch is not looked at: the stamp on the message is what
  // it claims, and a receiver that missed an epoch change must not act either.
  if (msg.Epoch != Coordinator.Epoch || to->Epoch != Coordinator.Epoch) {
    recordDelivery(msg, false, MessageRejectReason::EpochMismatch);
    return true;
  }
  auto links = Links.find(msg.From);
  bool up = false;
  if (links != Links.end()) {
    auto link = links->second.find(msg.To);
    up = link != links->second.end() && link->second;
  }
  if (!up) {
    recordDelivery(msg, false, MessageRejectReason::LinkDown);
    return true;
  }
  recordDelivery(msg, true, MessageRejectReason{});
  if (msg.Kind == MessageKind::Write) {
    to->Storage.AppendWrite(msg.Write);
  } else if (msg.Kind == MessageKind::Barrier) {
    if (to->Storage.ReceivedLSN >= msg.TargetLSN &&
        (!Variants.Has(VariantID::BarrierHoldsPrefix) || HoldsThrough(to->Storage, msg.TargetLSN))) {
      to->Storage.AdvanceFlush(msg.TargetLSN);
      Message ack;
      ack.Kind = MessageKind::BarrierAck;
      ack.From = to->ID;
      ack.To = msg.From;
      ack.Epoch = msg.Epoch;
      ack.TargetLSN = msg.TargetLSN;
      enqueue(ack, Now + 1);
    } else {
      // The write has not arrived yet: ask again next tick. The retry is a new
      // delivery attempt and is fenced like any other if the epoch moves on.
      enqueue(msg, Now + 1);
    }
  } else if (msg.Kind == MessageKind::BarrierAck) {
    auto pending = Pending.find(msg.TargetLSN);
    if (pending != Pending.end()) {
      pending->second.DurableOn[msg.From] = true;
      notePending(msg.TargetLSN, false);
    }
  }
  return true;
}

void Cluster::recordDelivery(const Message& msg, bool accepted, MessageRejectReason reason) {
  Deliveries.push_back(DeliveryResult{msg, accepted, reason, Now});
  if (!accepted) Rejected.push_back(RejectedMessage{msg, std::move(reason), Now});
}

int Cluster::RejectedByReason(MessageRejectReason reason) const {
  return static_cast<int>(
      std::count_if(Rejected.begin(), Rejected.end(), [&](const RejectedMessage& r) { return r.Reason == reason; }));
}

int Cluster::AcceptedCount() const {
  return static_cast<int>(
      std::count_if(Deliveries.begin(), Deliveries.end(), [](const DeliveryResult& d) { return d.Accepted; }));
}

int Cluster::AcceptedByKind(MessageKind kind) const {
  return static_cast<int>(std::count_if(Deliveries.begin(), Deliveries.end(),
                                        [&](const DeliveryResult& d) { return d.Accepted && d.Msg.Kind == kind; }));
}

}  // namespace distsim
