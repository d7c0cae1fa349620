// The simulator's safety oracle and its inputs: the checks after every event
// (the list in invariants.h), the final data check, random fault injection
// and the scheduling of writes, crashes and promotions.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "distsim/simulator.h"

namespace distsim {

void Simulator::checkInvariants(const SimEvent& after) {
  found_.clear();
  checker_.Check(CheckInput{*Cluster, &locks}, found_);
  for (Violation& v : found_) {
    v.Index = eventsRun - 1;
    v.EventID = after.ID;
    addError(after, v.Message());
    Violations.push_back(std::move(v));
  }
}

void Simulator::Recheck() { checker_.Reset(); }

void Simulator::AddCheck(const CheckRow& row) { checker_.Add(row); }

void Simulator::InjectRandomFault() { InjectRandomFaultWithin(30); }

// Whether a spread of times can be drawn from (Int63n takes 1 to 2^63-1);
// when not, the run stops with an error rather than the draw aborting.
namespace {
bool drawable(std::uint64_t spread, base::Error& runError, const char* caller) {
  if (spread >= 1 && spread <= static_cast<std::uint64_t>(INT64_MAX)) return true;
  if (!runError) runError = base::Errorf("distsim: %s: spread %d outside 1 to 2^63-1", caller, spread);
  return false;
}
}  // namespace

void Simulator::InjectRandomFaultWithin(std::uint64_t spread) {
  if (!drawable(spread, RunError, "InjectRandomFaultWithin")) return;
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
  if (n > 0 && !drawable(spread, RunError, "ScheduleWrites")) return;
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

std::optional<Violation> Simulator::CheckCommittedData() const {
  const NodeModel* primary = Cluster->Primary();
  Violation v;
  v.CommittedLSN = Cluster->Coordinator.CommittedLSN;
  v.CoordinatorEpoch = Cluster->Coordinator.Epoch;
  if (primary == nullptr) {
    v.Of = &kNoPrimary;
    v.Node = Cluster->Coordinator.PrimaryID;
    return v;
  }
  const std::uint64_t committed = Cluster->Coordinator.CommittedLSN;
  if (committed == 0) return std::nullopt;
  // Unlike the per-step check, the full committed LSN, running or not.
  const BlockState ref = Cluster->Reference.StateAt(committed);
  const BlockState got = primary->Storage.StateAt(committed);
  if (EqualState(ref, got)) return std::nullopt;
  v.Of = &kCommittedData;
  v.Node = primary->ID;
  v.NodeEpoch = primary->Epoch;
  v.LSN = committed;
  SetDataFacts(v, ref, got);
  return v;
}

base::Error Simulator::AssertCommittedDataCorrect() const {
  if (const std::optional<Violation> v = CheckCommittedData()) return base::Error::New(v->Message());
  return {};
}

}  // namespace distsim
