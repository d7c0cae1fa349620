// The simulator's safety oracle and its inputs: the checks after every event,
// the final data check, the removal of a crashed node's events, random fault
// injection and the scheduling of writes, crashes and promotions.
//
// The two checks that read history (commit durability and the primary's
// data) are incremental: each remembers what it has already seen (CheckState
// in simulator.h) and looks only at what came after, so that an event costs
// the same at the end of a long run as at its start. They give the verdicts
// of a check from scratch because what they skip cannot change under the
// cluster's invariants: acknowledgements only grow, the members never change,
// the reference only grows, and a WAL only gains entries. Whenever something
// they can see cheaply says otherwise (the mode or members differ, the
// committed LSN or a watermark went down, the WAL lost entries or gained some
// below the point reached, the primary changed) they start from scratch.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "distsim/simulator.h"

namespace distsim {

void Simulator::checkInvariants(const SimEvent& after) {
  checkDurability(after);
  checkPrimaryData(after);

  const Coordinator& coordinator = Cluster->Coordinator;
  // 3. No running node believes in an epoch the coordinator has not opened.
  //    Nodes are visited by id so that several violations list in one order.
  for (const auto& [id, n] : Cluster->Nodes) {
    if (n.Running && n.Epoch > coordinator.Epoch) {
      addError(after, base::Sprintf("node %s has future epoch %d > coordinator %d", id, n.Epoch, coordinator.Epoch));
    }
  }

  // 4. A held lock has a holder.
  for (const auto& [name, lock] : locks) {
    if (lock.held && lock.holder.empty()) addError(after, base::Sprintf("lock %s held but no holder", name));
  }
}

void Simulator::Recheck() {
  check_.durableUpTo = 0;
  check_.data.Reset();
}

// 1. Every committed write is still durable on enough members for the mode.
//    LSNs without a pending commit have nothing to check. LSNs up to
//    durableUpTo passed before and still pass; the walk covers the rest.
void Simulator::checkDurability(const SimEvent& after) {
  const Coordinator& coordinator = Cluster->Coordinator;
  CheckState& s = check_;
  if (coordinator.CommittedLSN < s.durableUpTo || coordinator.Mode != s.mode || coordinator.Members != s.members) {
    s.durableUpTo = 0;
    s.mode = coordinator.Mode;
    s.members = coordinator.Members;
  }
  std::uint64_t passed = s.durableUpTo;  // the last LSN of the unbroken run that passes
  bool failed = false;
  for (auto it = Cluster->Pending.upper_bound(s.durableUpTo);
       it != Cluster->Pending.end() && it->first <= coordinator.CommittedLSN; ++it) {
    if (!Cluster->commitSatisfied(&it->second)) {
      addError(after, base::Sprintf("committed LSN %d not durable per policy", it->first));
      failed = true;
    } else if (!failed) {
      passed = it->first;
    }
  }
  // A failing LSN is looked at again by the next check, as a check from
  // scratch would; everything before it passed for good.
  s.durableUpTo = failed ? passed : coordinator.CommittedLSN;
}

// 2. A running primary shows the reference history up to what it has both
//    committed and flushed.
void Simulator::checkPrimaryData(const SimEvent& after) {
  const NodeModel* primary = Cluster->Primary();
  if (primary == nullptr || !primary->Running) return;
  const std::uint64_t check = std::min(Cluster->Coordinator.CommittedLSN, primary->Storage.FlushedLSN);
  if (check > 0 && !check_.data.Equal(Cluster->Reference, primary->Storage, check)) {
    addError(after, base::Sprintf("data divergence on primary %s at LSN=%d", primary->ID, check));
  }
}

void Simulator::dropEventsForNode(const std::string& nodeID) {
  const NameID id = names->Intern(nodeID);
  queue.RemoveIf([id](const SimEvent& e) { return e.Node == id; });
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
  EnqueueAt(at, kind == 1 ? EvLinkDown : EvLinkUp, from, LinkPayload(from, to));
}

void Simulator::ScheduleWrites(int n, std::uint64_t start, std::uint64_t spread) {
  const NameID primary = names->Intern(Cluster->Coordinator.PrimaryID);
  for (int i = 0; i < n; ++i) {
    const auto offset = static_cast<std::uint64_t>(rng.Int63n(static_cast<std::int64_t>(spread)));
    SimEvent write;
    write.Time = start + offset;
    write.Kind = EvWriteStart;
    write.Node = primary;
    // 16 blocks: few enough that overwrites of one block are common.
    write.Block = static_cast<std::uint64_t>(rng.Intn(16));
    enqueue(write);
  }
}

void Simulator::ScheduleCrashAndPromote(std::uint64_t crashTime, const std::string& promoteID,
                                        std::uint64_t promoteTime) {
  EnqueueAt(crashTime, EvNodeCrash, Cluster->Coordinator.PrimaryID, EventPayload{});
  // No node id: no crash can remove the promotion.
  EventPayload promote;
  promote.PromoteID = promoteID;
  EnqueueAt(promoteTime, EvPromote, "", promote);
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
