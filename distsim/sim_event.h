// The simulator's events and the names they carry: what an event does
// (EventKind), what it carries (EventPayload), the form scenario code writes
// and reads (Event), and the compact form the queue and the trace keep
// (SimEvent), whose names are small integers of one NameTable.
//
// Invariants:
//   (1) A NameTable only ever grows: a NameID, once handed out, means the same
//       name for the table's life; 0 is the empty name.
//   (2) A SimEvent is a plain 64-byte value: queueing, tie draws and tracing
//       move no strings. Intern and Materialize convert between the two forms
//       and lose nothing: Materialize(Intern(e, t), t) equals e but for names
//       Intern refused (the table full), which come back empty.
//
// Operations: String(EventKind); LinkPayload and LockPayload; NameTable's
// Intern and Name; Intern and Materialize of an event.
//
// Thread-compatible: a NameTable belongs to one simulator and its thread.
#ifndef DISTSIM_SIM_EVENT_H_
#define DISTSIM_SIM_EVENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "distsim/storage.h"

namespace distsim {

// What an event does. A plain integer so that traces of unknown kinds still
// print ("Event(15)"); String gives the text every trace and error shows.
enum EventKind : int {
  EvWriteStart = 0,       // the primary accepts a write
  EvShipEntry = 1,        // the primary sends a log entry to a replica
  EvShipDeliver = 2,      // the entry arrives at the replica
  EvBarrierSend = 3,      // the primary sends a barrier to a replica
  EvBarrierDeliver = 4,   // the barrier arrives (and polls until its entry has)
  EvBarrierFsync = 5,     // the replica makes the barrier's LSN durable
  EvBarrierAck = 6,       // the acknowledgement arrives at the primary
  EvNodeCrash = 7,        // a node stops; its queued events vanish
  EvNodeRestart = 8,      // a node comes back at the coordinator's epoch
  EvLinkDown = 9,         // both directions of a link go down
  EvLinkUp = 10,          // both directions of a link come up
  EvFlusherTick = 11,     // a node's checkpoint catches up with its flush
  EvPromote = 12,         // a node becomes primary under a new epoch
  EvLockAcquire = 13,     // a thread asks for a named lock
  EvLockRelease = 14,     // a thread gives a named lock back
};

// "WriteStart", ..., "LockRelease"; "Event(%d)" for values past the last kind.
std::string String(EventKind kind);

// What an event carries; every field a kind does not use stays empty.
struct EventPayload {
  distsim::Write Write;       // the write of a write start, ship or delivery
  std::uint64_t TargetLSN = 0;  // the LSN of a barrier, fsync or acknowledgement
  std::string FromNode;       // sender of a message; first end of a link
  std::string ToNode;         // receiver of a message; second end of a link
  std::string LockName;       // the lock of a lock event
  std::string ThreadID;       // the acting thread of a lock event
  std::string PromoteID;      // the node to promote
};

// The payload of a link event (EvLinkDown, EvLinkUp) between from and to.
inline EventPayload LinkPayload(const std::string& from, const std::string& to) {
  EventPayload p;
  p.FromNode = from;
  p.ToNode = to;
  return p;
}

// The payload of a lock event (EvLockAcquire, EvLockRelease).
inline EventPayload LockPayload(const std::string& lock, const std::string& thread) {
  EventPayload p;
  p.LockName = lock;
  p.ThreadID = thread;
  return p;
}

// One thing that happens at one point of simulated time, in the form scenario
// code writes and reads. The queue and the trace keep SimEvent instead.
struct Event {
  std::uint64_t Time = 0;    // simulated time at which it happens
  std::uint64_t ID = 0;      // assigned by Enqueue; breaks ties of Time
  EventKind Kind = EvWriteStart;
  std::string NodeID;        // where it happens; a crash of that node removes it
  EventPayload Payload;
};

// A name's small integer within one simulator: node ids, lock names and
// thread ids alike. 0 is the empty name.
using NameID = std::uint16_t;

// The names of one simulator, each stored once. Names are only ever added,
// so a NameID stays valid, and means the same name, for the table's life.
class NameTable {
 public:
  NameTable() : names_{std::string()} {}
  // The id of name, adding it when it is new. A linear search while the
  // table is small (a cluster's few nodes and locks, where it beats any
  // hash), an index past kIndexFrom names, so that interning stays cheap
  // however many names a scenario makes. Past 65,535 distinct names it adds
  // nothing, returns 0 and Full() holds from then on: a simulator then stops
  // with an error (Simulator::RunError).
  NameID Intern(std::string_view name);
  // Whether a name was refused for want of ids.
  bool Full() const { return full_; }
  // REQUIRES: id was returned by Intern of this table.
  const std::string& Name(NameID id) const { return names_[id]; }
  std::size_t Size() const { return names_.size(); }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  std::vector<std::string> names_;
  std::unordered_map<std::string, NameID> index_;  // every name, once names_ holds kIndexFrom
  bool full_ = false;
};

// The queued and traced form of an event: a plain 64-byte value whose names
// are NameIDs of the simulator's NameTable, so that queueing, tie draws and
// tracing move no strings.
struct SimEvent {
  std::uint64_t Time = 0;       // as Event::Time
  std::uint64_t ID = 0;         // as Event::ID
  std::uint64_t LSN = 0;        // Payload.Write.LSN
  std::uint64_t Block = 0;      // Payload.Write.Block
  std::uint64_t Value = 0;      // Payload.Write.Value
  std::uint64_t TargetLSN = 0;  // Payload.TargetLSN
  EventKind Kind = EvWriteStart;
  NameID Node = 0;              // NodeID
  NameID From = 0;              // Payload.FromNode
  NameID To = 0;                // Payload.ToNode
  NameID Lock = 0;              // Payload.LockName
  NameID Thread = 0;            // Payload.ThreadID
  NameID Promote = 0;           // Payload.PromoteID

  distsim::Write Write() const { return distsim::Write{LSN, Block, Value}; }
};
static_assert(sizeof(SimEvent) == 64, "a queued event stays one cache line");

// e with its names interned in names, and back.
SimEvent Intern(const Event& e, NameTable& names);
Event Materialize(const SimEvent& e, const NameTable& names);

}  // namespace distsim

#endif  // DISTSIM_SIM_EVENT_H_
