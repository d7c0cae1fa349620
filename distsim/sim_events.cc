// Event execution: what each event kind does to the cluster, which follow-up
// events it queues, and the note it leaves in the trace. The simulator moves
// its own messages instead of the cluster's queue, so epoch fencing and link
// checks are made here, at the receiving end of each message.
#include <utility>

#include "distsim/simulator.h"

namespace distsim {

bool Simulator::linkUp(const std::string& from, const std::string& to) const {
  // Looked up without inserting: an unknown id has no links, so none is up.
  const auto outgoing = Cluster->Links.find(from);
  if (outgoing == Cluster->Links.end()) return false;
  const auto link = outgoing->second.find(to);
  return link != outgoing->second.end() && link->second;
}

PendingCommit* Simulator::pendingAt(std::uint64_t lsn) const {
  const auto it = Cluster->Pending.find(lsn);
  return it == Cluster->Pending.end() ? nullptr : &it->second;
}

void Simulator::execute(const Event& e) {
  NodeModel* node = Cluster->findNode(e.NodeID);
  const std::uint64_t now = Cluster->Now;
  const EventPayload& p = e.Payload;
  // A message's receiver takes part only while it runs at the current epoch.
  const auto current = [this](const NodeModel* n) {
    return n != nullptr && n->Running && n->Epoch == Cluster->Coordinator.Epoch;
  };

  switch (e.Kind) {
    case EvWriteStart:
      executeWriteStart(e);
      return;

    case EvShipEntry: {
      if (node == nullptr || !node->Running) return;
      const std::uint64_t at = now + jitter();
      EventPayload deliver;
      deliver.Write = p.Write;
      deliver.FromNode = e.NodeID;
      EnqueueAt(at, EvShipDeliver, p.ToNode, std::move(deliver));
      record(e, base::Sprintf("ship LSN=%d to %s, deliver@%d", p.Write.LSN, p.ToNode, at));
      return;
    }

    case EvShipDeliver:
      if (!current(node)) return;
      if (linkUp(p.FromNode, e.NodeID)) {
        node->Storage.AppendWrite(p.Write);
        record(e, base::Sprintf("deliver LSN=%d on %s, receivedLSN=%d", p.Write.LSN, e.NodeID,
                                node->Storage.ReceivedLSN));
      } else {
        record(e, base::Sprintf("drop LSN=%d to %s (link down)", p.Write.LSN, e.NodeID));
      }
      return;

    case EvBarrierSend: {
      if (node == nullptr || !node->Running) return;
      EventPayload deliver;
      deliver.TargetLSN = p.TargetLSN;
      deliver.FromNode = e.NodeID;
      EnqueueAt(now + jitter(), EvBarrierDeliver, p.ToNode, std::move(deliver));
      record(e, base::Sprintf("barrier LSN=%d to %s", p.TargetLSN, p.ToNode));
      return;
    }

    case EvBarrierDeliver: {
      if (!current(node) || !linkUp(p.FromNode, e.NodeID)) return;
      const std::uint64_t received = node->Storage.ReceivedLSN;
      if (received < p.TargetLSN) {
        // The entry has not arrived yet: poll again next time unit, as a new
        // event that meets the fencing and link checks afresh.
        EnqueueAt(now + 1, EvBarrierDeliver, e.NodeID, p);
        record(e, base::Sprintf("barrier LSN=%d waiting (received=%d)", p.TargetLSN, received));
        return;
      }
      EventPayload fsync;
      fsync.TargetLSN = p.TargetLSN;
      fsync.FromNode = p.FromNode;
      EnqueueAt(now + 1, EvBarrierFsync, e.NodeID, std::move(fsync));
      record(e, base::Sprintf("barrier deliver LSN=%d, fsync scheduled", p.TargetLSN));
      return;
    }

    case EvBarrierFsync: {
      if (node == nullptr || !node->Running) return;
      node->Storage.AdvanceFlush(p.TargetLSN);
      EventPayload ack;
      ack.TargetLSN = p.TargetLSN;
      ack.FromNode = e.NodeID;
      EnqueueAt(now + jitter(), EvBarrierAck, p.FromNode, std::move(ack));
      record(e, base::Sprintf("fsync LSN=%d on %s, flushedLSN=%d", p.TargetLSN, e.NodeID,
                              node->Storage.FlushedLSN));
      return;
    }

    case EvBarrierAck: {
      if (!current(node)) {
        record(e, base::Sprintf("ack LSN=%d from %s DROPPED (node down or stale epoch)", p.TargetLSN, p.FromNode));
        return;
      }
      PendingCommit* pending = pendingAt(p.TargetLSN);
      if (pending == nullptr) return;
      pending->DurableOn[p.FromNode] = true;
      Cluster->refreshCommits();
      record(e, base::Sprintf("ack LSN=%d from %s, durable=%d", p.TargetLSN, p.FromNode,
                              Cluster->durableAckCount(pending)));
      return;
    }

    case EvNodeCrash:
      if (node == nullptr) return;
      node->Running = false;
      dropEventsForNode(e.NodeID);
      record(e, base::Sprintf("CRASH %s", e.NodeID));
      return;

    case EvNodeRestart:
      if (node == nullptr) return;
      node->Running = true;
      node->Epoch = Cluster->Coordinator.Epoch;
      record(e, base::Sprintf("RESTART %s epoch=%d", e.NodeID, node->Epoch));
      return;

    case EvLinkDown:
      Cluster->Disconnect(p.FromNode, p.ToNode);
      Cluster->Disconnect(p.ToNode, p.FromNode);
      record(e, base::Sprintf("LINK DOWN %s <-> %s", p.FromNode, p.ToNode));
      return;

    case EvLinkUp:
      Cluster->Connect(p.FromNode, p.ToNode);
      Cluster->Connect(p.ToNode, p.FromNode);
      record(e, base::Sprintf("LINK UP %s <-> %s", p.FromNode, p.ToNode));
      return;

    case EvFlusherTick:
      if (node == nullptr || !node->Running) return;
      node->Storage.AdvanceCheckpoint(node->Storage.FlushedLSN);
      record(e, base::Sprintf("flusher tick %s checkpoint=%d", e.NodeID, node->Storage.CheckpointLSN));
      return;

    case EvPromote:
      if (base::Error err = Cluster->Promote(p.PromoteID)) {
        record(e, base::Sprintf("promote %s FAILED: %v", p.PromoteID, err.Message()));
      } else {
        record(e, base::Sprintf("PROMOTE %s epoch=%d", p.PromoteID, Cluster->Coordinator.Epoch));
      }
      return;

    case EvLockAcquire:
      executeLockAcquire(e);
      return;

    case EvLockRelease:
      executeLockRelease(e);
      return;
  }
  // Any other kind is not ours to interpret: it changes nothing, leaves no note.
}

void Simulator::executeWriteStart(const Event& e) {
  // The write goes to whoever is primary now, not to the node it was
  // scheduled under.
  NodeModel* primary = Cluster->Primary();
  if (primary == nullptr || !primary->Running || primary->Epoch != Cluster->Coordinator.Epoch) {
    record(e, "write rejected: no valid primary");
    return;
  }
  ++Cluster->nextLSN;
  const std::uint64_t lsn = Cluster->nextLSN;
  distsim::Write w;
  w.LSN = lsn;
  w.Block = e.Payload.Write.Block;
  w.Value = lsn;  // each write's value names it, so a stale block shows which write it holds

  // The primary's own copy is durable at once.
  primary->Storage.AppendWrite(w);
  primary->Storage.AdvanceFlush(lsn);
  Cluster->Reference.Apply(w);
  PendingCommit pending;
  pending.Write = w;
  pending.DurableOn[primary->ID] = true;
  Cluster->Pending[lsn] = std::move(pending);
  Cluster->refreshCommits();

  const std::uint64_t now = Cluster->Now;
  const std::vector<std::string> replicas = Cluster->replicaIDs();
  // All shipping delays are drawn before all barrier delays.
  for (const std::string& replica : replicas) {
    EventPayload ship;
    ship.Write = w;
    ship.ToNode = replica;
    EnqueueAt(now + jitter(), EvShipEntry, primary->ID, std::move(ship));
  }
  for (const std::string& replica : replicas) {
    EventPayload barrier;
    barrier.TargetLSN = lsn;
    barrier.ToNode = replica;
    EnqueueAt(now + jitter() + 2, EvBarrierSend, primary->ID, std::move(barrier));
  }
  record(e, base::Sprintf("write block=%d LSN=%d", w.Block, lsn));
}

}  // namespace distsim
