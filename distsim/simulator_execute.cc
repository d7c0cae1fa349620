// Event execution: what each event kind does to the cluster, which follow-up
// events it queues, and the note it leaves in the trace. The simulator moves
// its own messages instead of the cluster's queue, so epoch fencing and link
// checks are made here, at the receiving end of each message.
#include <algorithm>
#include <span>
#include <utility>

#include "distsim/held.h"
#include "distsim/simulator.h"

namespace distsim {

NodeModel* Simulator::node(NameID id) {
  if (id >= nodes_.size()) nodes_.resize(names->Size(), nullptr);
  if (nodes_[id] == nullptr) {
    // An unknown id stays unresolved and is looked up again next time: a
    // scenario may add the node later.
    nodes_[id] = Cluster->findNode(names->Name(id));
  }
  return nodes_[id];
}

NameID Simulator::nodeName(const NodeModel& n) { return names->Intern(n.ID); }

bool Simulator::linkUp(NameID from, NameID to) {
  if (from >= linksFrom_.size()) linksFrom_.resize(names->Size(), nullptr);
  if (linksFrom_[from] == nullptr) {
    // Looked up without inserting: an unknown id has no links, so none is up.
    const auto outgoing = Cluster->Links.find(names->Name(from));
    if (outgoing == Cluster->Links.end()) return false;
    linksFrom_[from] = &outgoing->second;
  }
  const std::map<std::string, bool>& outgoing = *linksFrom_[from];
  const auto link = outgoing.find(names->Name(to));
  return link != outgoing.end() && link->second;
}

PendingCommit* Simulator::pendingAt(std::uint64_t lsn) const {
  const auto it = Cluster->Pending.find(lsn);
  return it == Cluster->Pending.end() ? nullptr : &it->second;
}

void Simulator::execute(const SimEvent& e) {
  NodeModel* n = node(e.Node);
  const std::uint64_t now = Cluster->Now;
  // A message's receiver takes part only while it runs at the current epoch;
  // otherwise this is why it is fenced.
  const auto fenceAt = [this](const NodeModel* m) {
    if (m == nullptr || !m->Running) return Fence::NodeDown;
    if (m->Epoch != Cluster->Coordinator.Epoch) return Fence::EpochMismatch;
    return Fence::None;
  };

  switch (e.Kind) {
    case EvWriteStart:
      executeWriteStart(e);
      return;

    case EvShipEntry: {
      if (n == nullptr || !n->Running) return silent(e, Outcome::Fenced, Fence::NodeDown);
      SimEvent deliver;
      deliver.Kind = EvShipDeliver;
      deliver.Node = e.To;
      deliver.LSN = e.LSN;
      deliver.Block = e.Block;
      deliver.Value = e.Value;
      deliver.From = e.Node;
      const std::uint64_t at = now + delay(e, deliver);
      deliver.Time = at;
      enqueue(deliver);
      note(e, NoteKind::Ship, at);
      return;
    }

    case EvShipDeliver: {
      if (const Fence f = fenceAt(n); f != Fence::None) return silent(e, Outcome::Fenced, f);
      if (linkUp(e.From, e.Node)) {
        n->Storage.AppendWrite(e.Write());
        note(e, NoteKind::Deliver, n->Storage.ReceivedLSN, 0, Outcome::Delivered);
      } else {
        note(e, NoteKind::Drop, 0, 0, Outcome::CutOff, Fence::LinkDown);
      }
      return;
    }

    case EvBarrierSend: {
      if (n == nullptr || !n->Running) return silent(e, Outcome::Fenced, Fence::NodeDown);
      SimEvent deliver;
      deliver.Kind = EvBarrierDeliver;
      deliver.Node = e.To;
      deliver.TargetLSN = e.TargetLSN;
      deliver.From = e.Node;
      deliver.Time = now + delay(e, deliver);
      enqueue(deliver);
      note(e, NoteKind::BarrierSend);
      return;
    }

    case EvBarrierDeliver: {
      if (const Fence f = fenceAt(n); f != Fence::None) return silent(e, Outcome::Fenced, f);
      if (!linkUp(e.From, e.Node)) return silent(e, Outcome::Fenced, Fence::LinkDown);
      const std::uint64_t received = n->Storage.ReceivedLSN;
      if (received < e.TargetLSN ||
          (Cluster->Variants.Has(VariantID::BarrierHoldsPrefix) && !HoldsThrough(n->Storage, e.TargetLSN))) {
        // The entry has not arrived yet: poll again next time unit, as a new
        // event that meets the fencing and link checks afresh.
        SimEvent again = e;
        again.Time = now + 1;
        enqueue(again);
        note(e, NoteKind::BarrierWaiting, received, 0, Outcome::Waiting);
        if (Cluster->Variants.Has(VariantID::ResendUnacked)) shipLacking(e, *n);
        return;
      }
      SimEvent fsync;
      fsync.Time = now + 1;
      fsync.Kind = EvBarrierFsync;
      fsync.Node = e.Node;
      fsync.TargetLSN = e.TargetLSN;
      fsync.From = e.From;
      enqueue(fsync);
      note(e, NoteKind::BarrierDeliver, 0, 0, Outcome::Delivered);
      return;
    }

    case EvBarrierFsync: {
      if (n == nullptr || !n->Running) return silent(e, Outcome::Fenced, Fence::NodeDown);
      n->Storage.AdvanceFlush(e.TargetLSN);
      SimEvent ack;
      ack.Kind = EvBarrierAck;
      ack.Node = e.From;
      ack.TargetLSN = e.TargetLSN;
      ack.From = e.Node;
      ack.Time = now + delay(e, ack);
      enqueue(ack);
      note(e, NoteKind::Fsync, n->Storage.FlushedLSN);
      return;
    }

    case EvBarrierAck: {
      if (const Fence f = fenceAt(n); f != Fence::None) return note(e, NoteKind::AckDropped, 0, 0, Outcome::Fenced, f);
      PendingCommit* pending = pendingAt(e.TargetLSN);
      if (pending == nullptr) return silent(e, Outcome::Ignored);
      pending->DurableOn[names->Name(e.From)] = true;
      Cluster->refreshCommitsAfter(e.TargetLSN, false);
      note(e, NoteKind::Ack, static_cast<std::uint64_t>(Cluster->durableAckCount(pending)), 0, Outcome::Delivered);
      return;
    }

    case EvNodeCrash:
      if (n == nullptr) return silent(e, Outcome::Ignored);
      n->Running = false;
      queue.RemoveIf([&e](const SimEvent& queued) { return queued.Node == e.Node; });
      note(e, NoteKind::Crash);
      return;

    case EvNodeRestart:
      if (n == nullptr) return silent(e, Outcome::Ignored);
      n->Running = true;
      n->Epoch = Cluster->Coordinator.Epoch;
      if (Cluster->Variants.Has(VariantID::PromoteDiscards)) Cluster->ApplyDiscards(n->ID);
      note(e, NoteKind::Restart, n->Epoch);
      if (Cluster->Variants.Has(VariantID::RedriveTail) && n == Cluster->Primary()) redriveTail(e);
      if (Cluster->Variants.Has(VariantID::ResendUnacked) && n != Cluster->Primary()) resendUnacked(e, e.Node);
      return;

    case EvLinkDown: {
      const std::string& from = names->Name(e.From);
      const std::string& to = names->Name(e.To);
      Cluster->Disconnect(from, to);
      Cluster->Disconnect(to, from);
      note(e, NoteKind::LinkDown);
      return;
    }

    case EvLinkUp: {
      const std::string& from = names->Name(e.From);
      const std::string& to = names->Name(e.To);
      Cluster->Connect(from, to);
      Cluster->Connect(to, from);
      note(e, NoteKind::LinkUp);
      if (Cluster->Variants.Has(VariantID::ResendUnacked)) {
        const std::string& primary = Cluster->Coordinator.PrimaryID;
        if (from == primary) resendUnacked(e, e.To);
        if (to == primary) resendUnacked(e, e.From);
      }
      return;
    }

    case EvFlusherTick:
      if (n == nullptr || !n->Running) return silent(e, Outcome::Ignored);
      n->Storage.AdvanceCheckpoint(n->Storage.FlushedLSN);
      note(e, NoteKind::FlusherTick, n->Storage.CheckpointLSN);
      return;

    case EvPromote:
      if (base::Error err = Cluster->Promote(names->Name(e.Promote))) {
        note(e, NoteKind::PromoteFailed, trace.KeepText(err.Message()), 0, Outcome::Rejected);
      } else {
        note(e, NoteKind::Promote, Cluster->Coordinator.Epoch);
        // Each write the new epoch discarded is its own line: the client
        // of each sees its rejection there.
        for (const auto& [lsn, p] : Cluster->Pending) {
          if (p.DiscardedBy == Cluster->Coordinator.Epoch) note(e, NoteKind::Discard, lsn);
        }
        if (Cluster->Variants.Has(VariantID::RedriveTail)) redriveTail(e);
      }
      return;

    case EvLockAcquire:
      executeLockAcquire(e);
      return;

    case EvLockRelease:
      executeLockRelease(e);
      return;
  }
  // Any other kind is not ours to interpret: it changes nothing and leaves no
  // note, only the silent record that it ran.
  silent(e, Outcome::Ignored);
}

void Simulator::executeWriteStart(const SimEvent& e) {
  // The write goes to whoever is primary now, not to the node it was
  // scheduled under.
  NodeModel* primary = Cluster->Primary();
  if (primary == nullptr || !primary->Running || primary->Epoch != Cluster->Coordinator.Epoch) {
    note(e, NoteKind::WriteRejected, 0, 0, Outcome::Rejected);
    return;
  }
  ++Cluster->nextLSN;
  const std::uint64_t lsn = Cluster->nextLSN;
  distsim::Write w;
  w.LSN = lsn;
  w.Block = e.Block;
  w.Value = lsn;  // each write's value names it, so a stale block shows which write it holds

  // The primary's own copy is durable at once.
  primary->Storage.AppendWrite(w);
  primary->Storage.AdvanceFlush(lsn);
  Cluster->Reference.Apply(w);
  PendingCommit pending;
  pending.Write = w;
  pending.DurableOn[primary->ID] = true;
  Cluster->Pending[lsn] = std::move(pending);
  Cluster->refreshCommitsAfter(lsn, true);

  shipToReplicas(e, nodeName(*primary), w);
  // The record keeps who took the write: the event names the node it was
  // queued under, which a promotion since may have replaced.
  note(e, NoteKind::Write, lsn, nodeName(*primary));
}

void Simulator::shipToReplicas(const SimEvent& e, NameID from, const distsim::Write& w) {
  // The members other than the primary, ascending, as replicaIDs gives them.
  replicas_.clear();
  for (const std::string& id : Cluster->Coordinator.Members) {
    if (id != Cluster->Coordinator.PrimaryID) replicas_.push_back(names->Intern(id));
  }
  std::sort(replicas_.begin(), replicas_.end(),
            [this](NameID a, NameID b) { return names->Name(a) < names->Name(b); });
  shipTo(e, from, w, replicas_);
}

void Simulator::shipTo(const SimEvent& e, NameID from, const distsim::Write& w, std::span<const NameID> to) {
  const std::uint64_t now = Cluster->Now;
  // All shipping delays are drawn before all barrier delays.
  for (const NameID replica : to) {
    SimEvent ship;
    ship.Kind = EvShipEntry;
    ship.Node = from;
    ship.LSN = w.LSN;
    ship.Block = w.Block;
    ship.Value = w.Value;
    ship.To = replica;
    ship.Time = now + delay(e, ship);
    enqueue(ship);
  }
  for (const NameID replica : to) {
    SimEvent barrier;
    barrier.Kind = EvBarrierSend;
    barrier.Node = from;
    barrier.TargetLSN = w.LSN;
    barrier.To = replica;
    barrier.Time = now + delay(e, barrier) + 2;
    enqueue(barrier);
  }
}

void Simulator::resendUnacked(const SimEvent& e, NameID replica) {
  NodeModel* primary = Cluster->Primary();
  if (primary == nullptr || !primary->Running || primary->Epoch != Cluster->Coordinator.Epoch) return;
  const std::string& id = names->Name(replica);
  const NameID from = nodeName(*primary);
  for (auto it = Cluster->Pending.upper_bound(Cluster->Coordinator.CommittedLSN); it != Cluster->Pending.end();
       ++it) {
    const PendingCommit& p = it->second;
    if (p.Committed || p.DiscardedBy != 0) continue;
    if (const auto durable = p.DurableOn.find(id); durable != p.DurableOn.end() && durable->second) continue;
    const distsim::Write* held = primary->Storage.Entry(it->first);
    if (held == nullptr) continue;
    shipTo(e, from, *held, std::span<const NameID>(&replica, 1));
  }
}

void Simulator::shipLacking(const SimEvent& e, const NodeModel& replica) {
  NodeModel* sender = node(e.From);
  if (sender == nullptr || !sender->Running || sender->Epoch != Cluster->Coordinator.Epoch) return;
  // What the replica lacks up to the barrier's target: its holes, then
  // whatever lies above what it received.
  std::vector<std::uint64_t> lacking;
  for (const std::uint64_t lsn : Holes(replica.Storage)) {
    if (lsn <= e.TargetLSN) lacking.push_back(lsn);
  }
  for (std::uint64_t lsn = replica.Storage.ReceivedLSN + 1; lsn <= e.TargetLSN; ++lsn) lacking.push_back(lsn);
  if (lacking.empty()) return;
  // An entry already on its way is not sent twice.
  std::vector<std::uint64_t> onTheWay;
  queue.ForEach([&](const SimEvent& q) {
    if ((q.Kind == EvShipEntry && q.To == e.Node) || (q.Kind == EvShipDeliver && q.Node == e.Node)) {
      onTheWay.push_back(q.LSN);
    }
  });
  for (const std::uint64_t lsn : lacking) {
    if (std::find(onTheWay.begin(), onTheWay.end(), lsn) != onTheWay.end()) continue;
    const distsim::Write* held = sender->Storage.Entry(lsn);
    if (held == nullptr) continue;
    SimEvent ship;
    ship.Kind = EvShipEntry;
    ship.Node = e.From;
    ship.LSN = held->LSN;
    ship.Block = held->Block;
    ship.Value = held->Value;
    ship.To = e.Node;
    ship.Time = Cluster->Now + delay(e, ship);
    enqueue(ship);
  }
}

void Simulator::redriveTail(const SimEvent& e) {
  NodeModel* primary = Cluster->Primary();
  if (primary == nullptr || !primary->Running || primary->Epoch != Cluster->Coordinator.Epoch) return;
  const NameID from = nodeName(*primary);
  for (auto it = Cluster->Pending.upper_bound(Cluster->Coordinator.CommittedLSN); it != Cluster->Pending.end();
       ++it) {
    if (it->second.Committed || it->second.DiscardedBy != 0) continue;
    const distsim::Write* held = primary->Storage.Entry(it->first);
    if (held == nullptr) continue;
    // Its own copy counts as the copy of a write it takes does: made
    // durable at once.
    primary->Storage.AdvanceFlush(it->first);
    it->second.DurableOn[primary->ID] = true;
    shipToReplicas(e, from, *held);
  }
  Cluster->refreshCommits();
}

}  // namespace distsim
