// The simulator's safety oracle and its inputs: the checks after every event,
// the final data check, the removal of a crashed node's events, random fault
// injection and the scheduling of writes, crashes and promotions.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "distsim/simulator.h"

namespace distsim {

void Simulator::checkInvariants(const Event& after) {
  const Coordinator& coordinator = Cluster->Coordinator;

  // 1. Every committed write is still durable on enough members for the mode.
  //    LSNs without a pending commit have nothing to check, so the walk goes
  //    over Pending (ascending) rather than over every LSN up to the commit.
  for (auto it = Cluster->Pending.lower_bound(1);
       it != Cluster->Pending.end() && it->first <= coordinator.CommittedLSN; ++it) {
    if (!Cluster->commitSatisfied(&it->second)) {
      addError(after, base::Sprintf("committed LSN %d not durable per policy", it->first));
    }
  }

  // 2. A running primary shows the reference history up to what it has both
  //    committed and flushed.
  if (const NodeModel* primary = Cluster->Primary(); primary != nullptr && primary->Running) {
    const std::uint64_t check = std::min(coordinator.CommittedLSN, primary->Storage.FlushedLSN);
    if (check > 0 && !EqualState(Cluster->Reference.StateAt(check), primary->Storage.StateAt(check))) {
      addError(after, base::Sprintf("data divergence on primary %s at LSN=%d", primary->ID, check));
    }
  }

  // 3. No running node believes in an epoch the coordinator has not opened.
  //    Nodes are visited by id so that several violations list in one order.
  for (const auto& [id, node] : Cluster->Nodes) {
    if (node.Running && node.Epoch > coordinator.Epoch) {
      addError(after, base::Sprintf("node %s has future epoch %d > coordinator %d", id, node.Epoch, coordinator.Epoch));
    }
  }

  // 4. A held lock has a holder.
  for (const auto& [name, lock] : locks) {
    if (lock.held && lock.holder.empty()) addError(after, base::Sprintf("lock %s held but no holder", name));
  }
}

void Simulator::dropEventsForNode(const std::string& nodeID) {
  std::vector<Event> kept;
  kept.reserve(queue.items.size());
  for (Event& e : queue.items) {
    if (e.NodeID != nodeID) kept.push_back(std::move(e));
  }
  queue.items = std::move(kept);
  queue.HeapInit();
}

void Simulator::InjectRandomFault() { InjectRandomFaultWithin(30); }

void Simulator::InjectRandomFaultWithin(std::uint64_t spread) {
  if (rng.Float64() > FaultRate) return;
  const std::vector<std::string>& members = Cluster->Coordinator.Members;
  if (members.empty()) return;
  const std::uint64_t at = Cluster->Now + 1 + static_cast<std::uint64_t>(rng.Int63n(static_cast<std::int64_t>(spread)));
  const int count = static_cast<int>(members.size());
  const auto draw = [&]() -> const std::string& { return members[static_cast<std::size_t>(rng.Intn(count))]; };

  const int kind = rng.Intn(3);
  if (kind == 0) {  // a crash, possibly of the primary; nothing restarts it
    EnqueueAt(at, EvNodeCrash, draw(), EventPayload{});
    return;
  }
  const std::string from = draw();
  const std::string to = draw();
  if (from == to) return;
  EventPayload link;
  link.FromNode = from;
  link.ToNode = to;
  EnqueueAt(at, kind == 1 ? EvLinkDown : EvLinkUp, from, std::move(link));
}

void Simulator::ScheduleWrites(int n, std::uint64_t start, std::uint64_t spread) {
  for (int i = 0; i < n; ++i) {
    const auto offset = static_cast<std::uint64_t>(rng.Int63n(static_cast<std::int64_t>(spread)));
    EventPayload payload;
    // 16 blocks: few enough that overwrites of one block are common.
    payload.Write.Block = static_cast<std::uint64_t>(rng.Intn(16));
    EnqueueAt(start + offset, EvWriteStart, Cluster->Coordinator.PrimaryID, std::move(payload));
  }
}

void Simulator::ScheduleCrashAndPromote(std::uint64_t crashTime, const std::string& promoteID,
                                        std::uint64_t promoteTime) {
  EnqueueAt(crashTime, EvNodeCrash, Cluster->Coordinator.PrimaryID, EventPayload{});
  // No node id: no crash can remove the promotion.
  EventPayload promote;
  promote.PromoteID = promoteID;
  EnqueueAt(promoteTime, EvPromote, "", std::move(promote));
}

base::Error Simulator::AssertCommittedDataCorrect() const {
  const NodeModel* primary = Cluster->Primary();
  if (primary == nullptr) return base::Error::New("no primary");
  const std::uint64_t committed = Cluster->Coordinator.CommittedLSN;
  if (committed == 0) return {};
  // Unlike the per-step check, the full committed LSN, running or not.
  const auto ref = Cluster->Reference.StateAt(committed);
  const auto got = primary->Storage.StateAt(committed);
  if (!EqualState(ref, got)) {
    return base::Errorf("data divergence on %s at LSN=%d: ref=%v node=%v", primary->ID, committed, ref, got);
  }
  return {};
}

}  // namespace distsim
