// The names of the simulator's events and the two forms of an event.
#include "distsim/sim_event.h"

#include <array>
#include <cstddef>

#include "base/format.h"

namespace distsim {
namespace {

// The text of each kind, indexed by its value.
constexpr std::array<std::string_view, 15> kEventKindNames = {
    "WriteStart",   "ShipEntry", "ShipDeliver", "BarrierSend", "BarrierDeliver",
    "BarrierFsync", "BarrierAck", "NodeCrash",  "NodeRestart", "LinkDown",
    "LinkUp",       "FlusherTick", "Promote",   "LockAcquire", "LockRelease",
};

}  // namespace

// The range is checked before indexing, so 15 and -1 print as "Event(15)" and "Event(-1)". A new
// kind needs its name at the matching position of kEventKindNames.
std::string String(EventKind kind) {
  const int value = static_cast<int>(kind);
  if (value >= 0 && value < static_cast<int>(kEventKindNames.size())) {
    return std::string(kEventKindNames[static_cast<std::size_t>(value)]);
  }
  return base::Sprintf("Event(%d)", value);
}

NameID NameTable::Intern(std::string_view name) {
  // index_ stays empty until names_ holds kIndexFrom names, so its emptiness selects the linear
  // search.
  if (index_.empty()) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<NameID>(i);
    }
  } else if (auto it = index_.find(std::string(name)); it != index_.end()) {
    return it->second;
  }
  // Reached only for an unknown name, so a full table still finds the names it holds. Ids run from
  // 0 to 65,535; with 65,536 names stored none is left.
  if (names_.size() > 0xffff) {
    full_ = true;
    return 0;
  }
  names_.emplace_back(name);
  const auto id = static_cast<NameID>(names_.size() - 1);
  if (!index_.empty()) {
    index_.emplace(names_.back(), id);
  } else if (names_.size() == kIndexFrom) {
    // Indexes the earlier names along with the new one; a name left out would be added again under
    // a second id.
    for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], static_cast<NameID>(i));
  }
  return id;
}

SimEvent Intern(const Event& e, NameTable& names) {
  SimEvent s;
  s.Time = e.Time;
  s.ID = e.ID;
  s.LSN = e.Payload.Write.LSN;
  s.Block = e.Payload.Write.Block;
  s.Value = e.Payload.Write.Value;
  s.TargetLSN = e.Payload.TargetLSN;
  s.Kind = e.Kind;
  // Ids follow the order of these calls: in a fresh table, an EvShipEntry on p to r1 gets Node 1,
  // From 0 and To 2.
  s.Node = names.Intern(e.NodeID);
  s.From = names.Intern(e.Payload.FromNode);
  s.To = names.Intern(e.Payload.ToNode);
  s.Lock = names.Intern(e.Payload.LockName);
  s.Thread = names.Intern(e.Payload.ThreadID);
  s.Promote = names.Intern(e.Payload.PromoteID);
  return s;
}

Event Materialize(const SimEvent& s, const NameTable& names) {
  Event e;
  e.Time = s.Time;
  e.ID = s.ID;
  e.Kind = s.Kind;
  // names must be the table s was interned in, as Name indexes without a check. The strings are
  // copied, so e outlives later growth of the table.
  e.NodeID = names.Name(s.Node);
  e.Payload.Write = s.Write();
  e.Payload.TargetLSN = s.TargetLSN;
  e.Payload.FromNode = names.Name(s.From);
  e.Payload.ToNode = names.Name(s.To);
  e.Payload.LockName = names.Name(s.Lock);
  e.Payload.ThreadID = names.Name(s.Thread);
  e.Payload.PromoteID = names.Name(s.Promote);
  return e;
}

}  // namespace distsim
