// Messages and shaded intervals derived from a simulator view's events. The
// pairing works on the event kinds' texts and the fields every message event
// carries (LSN and both ends), so it does not depend on how the simulator
// keeps its trace.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "runview/view.h"

namespace runview {
namespace {

// A message is unique by kind, LSN and its two ends: each write is shipped
// and barriered once per replica, and each barrier is acknowledged once.
using Key = std::tuple<MessageKind, std::uint64_t, std::string, std::string>;

// Where the message that an event sends or receives belongs.
struct Role {
  MessageKind kind;
  bool sends;  // true: this event sends the message; false: it receives it
};

std::optional<Role> roleOf(const std::string& kind) {
  if (kind == "ShipEntry") return Role{MessageKind::Ship, true};
  if (kind == "ShipDeliver") return Role{MessageKind::Ship, false};
  if (kind == "BarrierSend") return Role{MessageKind::Barrier, true};
  if (kind == "BarrierDeliver") return Role{MessageKind::Barrier, false};
  // The fsync is where the replica sends its acknowledgement.
  if (kind == "BarrierFsync") return Role{MessageKind::Ack, true};
  if (kind == "BarrierAck") return Role{MessageKind::Ack, false};
  return std::nullopt;
}

class Deriver {
 public:
  explicit Deriver(SimulatorView& view) : view_(view) {}

  void Run() {
    view_.messages.clear();
    view_.intervals.clear();
    for (std::size_t i = 0; i < view_.events.size(); ++i) {
      const SimEvent& e = view_.events[i];
      const int row = static_cast<int>(i);
      if (const std::optional<Role> role = roleOf(e.kind)) {
        role->sends ? send(*role, e, row) : receive(*role, e, row);
      } else if (e.kind == "NodeCrash") {
        crash(e, row);
      } else if (e.kind == "NodeRestart") {
        closeDown(e.lane, row);
      } else if (e.kind == "LinkDown") {
        cutLink(e, row);
      } else if (e.kind == "LinkUp") {
        healLink(e, row);
      }
    }
    settleUnarrived();
  }

 private:
  int laneOf(const std::string& name) const {
    for (std::size_t i = 0; i < view_.lanes.size(); ++i) {
      if (view_.lanes[i].kind == LaneKind::Node && view_.lanes[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  // The sender is the event's node; the receiver is `to`, except for an
  // acknowledgement, which goes back to the barrier's sender.
  void send(Role role, const SimEvent& e, int row) {
    const std::string& receiver = role.kind == MessageKind::Ack ? e.from : e.to;
    const int toLane = laneOf(receiver);
    if (toLane < 0) return;
    SimMessage m;
    m.kind = role.kind;
    m.lsn = e.lsn;
    m.fromLane = e.lane;
    m.toLane = toLane;
    m.send = row;
    open_[Key{role.kind, e.lsn, e.node, receiver}] = static_cast<int>(view_.messages.size());
    view_.messages.push_back(m);
  }

  // The first arrival of a key ends its message; later ones (a waiting
  // barrier's retries) find nothing open and belong to it already.
  void receive(Role role, const SimEvent& e, int row) {
    const auto it = open_.find(Key{role.kind, e.lsn, e.from, e.node});
    if (it == open_.end()) return;
    SimMessage& m = view_.messages[static_cast<std::size_t>(it->second)];
    m.end = row;
    m.outcome = e.outcome == Outcome::Dropped ? Outcome::Dropped : Outcome::Delivered;
    open_.erase(it);
  }

  // A crash removes every queued event at the node, so every message still
  // on its way to it dies here.
  void crash(const SimEvent& e, int row) {
    for (auto it = open_.begin(); it != open_.end();) {
      SimMessage& m = view_.messages[static_cast<std::size_t>(it->second)];
      if (m.toLane == e.lane) {
        m.end = row;
        m.outcome = Outcome::Lost;
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
    if (!down_.contains(e.lane)) {
      down_[e.lane] = static_cast<int>(view_.intervals.size());
      view_.intervals.push_back(Interval{IntervalKind::Down, e.lane, -1, row, -1});
    }
  }

  void closeDown(int lane, int row) {
    const auto it = down_.find(lane);
    if (it == down_.end()) return;
    view_.intervals[static_cast<std::size_t>(it->second)].to = row;
    down_.erase(it);
  }

  // Link events cut and heal both directions, so a cut is kept per pair and
  // shaded on both lanes.
  static std::pair<int, int> pairOf(int a, int b) { return a < b ? std::pair{a, b} : std::pair{b, a}; }

  void cutLink(const SimEvent& e, int row) {
    const int a = laneOf(e.from), b = laneOf(e.to);
    if (a < 0 || b < 0 || a == b || cut_.contains(pairOf(a, b))) return;
    cut_[pairOf(a, b)] = static_cast<int>(view_.intervals.size());
    view_.intervals.push_back(Interval{IntervalKind::LinkCut, a, b, row, -1});
    view_.intervals.push_back(Interval{IntervalKind::LinkCut, b, a, row, -1});
  }

  void healLink(const SimEvent& e, int row) {
    const int a = laneOf(e.from), b = laneOf(e.to);
    const auto it = cut_.find(pairOf(a, b));
    if (it == cut_.end()) return;
    const auto first = static_cast<std::size_t>(it->second);
    view_.intervals[first].to = row;
    view_.intervals[first + 1].to = row;
    cut_.erase(it);
  }

  // A message that never arrived. One due after the last event, or at its
  // time when a violation stopped the run there, was still in flight; one
  // due earlier was fenced silently at its receiver, at the first row of its
  // due time. Barriers and acknowledgements carry no due time: sent at the
  // last time they are in flight too (every delay is at least 1), otherwise
  // they stay unplaced.
  void settleUnarrived() {
    if (view_.events.empty()) return;
    if (view_.fatesKnown) {
      settleKnown();
      return;
    }
    const std::uint64_t last = view_.events.back().time;
    const bool stoppedEarly = !view_.violation.empty();
    for (const auto& [key, index] : open_) {
      SimMessage& m = view_.messages[static_cast<std::size_t>(index)];
      const SimEvent& sent = view_.events[static_cast<std::size_t>(m.send)];
      if (sent.dueTime == 0) {
        if (sent.time >= last) m.outcome = Outcome::InFlight;
        continue;
      }
      if (sent.dueTime > last || (sent.dueTime == last && stoppedEarly)) {
        m.outcome = Outcome::InFlight;
        continue;
      }
      for (std::size_t i = static_cast<std::size_t>(m.send) + 1; i < view_.events.size(); ++i) {
        if (view_.events[i].time >= sent.dueTime) {
          m.end = static_cast<int>(i);
          break;
        }
      }
    }
  }

  // The adapter knows: a message fenced silently dies at its receiver on the
  // fence's row; one still queued is in flight; any other was removed (a
  // crash of its sender's or receiver's node) and is lost.
  void settleKnown() {
    for (const MessageFate& f : view_.fenced) {
      const auto it = open_.find(Key{f.kind, f.lsn, f.from, f.to});
      if (it == open_.end()) continue;
      SimMessage& m = view_.messages[static_cast<std::size_t>(it->second)];
      m.end = std::max(f.row, m.send + 1);
      if (m.end >= static_cast<int>(view_.events.size())) m.end = -1;
      m.outcome = m.end >= 0 ? Outcome::Dropped : Outcome::Lost;
      open_.erase(it);
    }
    for (const MessageFate& f : view_.inFlight) {
      const auto it = open_.find(Key{f.kind, f.lsn, f.from, f.to});
      if (it == open_.end()) continue;
      view_.messages[static_cast<std::size_t>(it->second)].outcome = Outcome::InFlight;
      open_.erase(it);
    }
  }

  SimulatorView& view_;
  std::map<Key, int> open_;                  // messages sent and not yet arrived
  std::map<int, int> down_;                  // lane -> its open Down interval
  std::map<std::pair<int, int>, int> cut_;   // lane pair -> the first of its two open LinkCut intervals
};

}  // namespace

void CompleteSimulatorView(SimulatorView& view) { Deriver(view).Run(); }

}  // namespace runview
