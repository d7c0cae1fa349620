// Views of a finished run for a person to look at: a simulator trace as a
// space-time diagram (one lane per node and per lock, time downwards, an arrow
// per message) and an explorer walk as one row per step beside the cluster's
// state after it. The views are plain records that know nothing of the models;
// adapters (from_distsim.h) fill them, and the renderers turn them into one
// self-contained HTML page each.
//
// Invariants of a SimulatorView (CompleteSimulatorView establishes (2) and
// (4); the adapter, which knows the commit rule, (3)):
//   (1) Events are in trace order; their index is their row in the diagram.
//       Every lane index names an entry of `lanes`.
//   (2) A message starts at the event that sent it and, when it arrived or
//       died somewhere, ends at a later event (end > send); otherwise end is
//       -1 and its outcome says why.
//   (3) Commits are in ascending event order and ascending committed LSN.
//   (4) An interval covers the rows [from, to); to == -1 runs to the end.
// Invariants of an ExplorerView:
//   (5) steps[i].step == i, and failingStep is -1 or an index into steps.
//   (6) quietFailed implies quieted, and then failingStep is -1.
//
// Rendering: the page embeds the view as JSON (every '<', '>', '&', U+2028 and
// U+2029 escaped, bytes that are not UTF-8 replaced by U+FFFD, so no value can
// end the script element or break the script) and draws it with the
// checked-in view.js and view.css; it loads nothing from anywhere. Its size is
// linear in the number of events, messages and steps.
//
// Thread-compatible: views are values; the functions touch no shared state.
#ifndef RUNVIEW_VIEW_H_
#define RUNVIEW_VIEW_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runview {

// What an event achieved, or what became of a message. The text of each is
// what the page shows in its legend.
enum class Outcome {
  None,       // "": nothing to report (a local step, a send)
  Delivered,  // "delivered": a message arrived and was taken
  Dropped,    // "dropped": a message died at its receiver (link down, receiver down or stale)
  Rejected,   // "rejected": the event was refused (no valid primary, not the holder, promotion failed)
  Waiting,    // "waiting": a barrier arrived before its entry and polls again
  Blocked,    // "blocked": a lock request found the lock held and waits
  Lost,       // "lost": a message never shows up at its receiver (fenced silently or removed by a crash)
  InFlight,   // "in flight": the run ended before the message was due
};
std::string_view OutcomeText(Outcome o);

// A lane of the simulator diagram.
enum class LaneKind {
  Node,  // "node": a cluster node
  Lock,  // "lock": a named lock; its events are the threads' requests
};

struct Lane {
  std::string name;  // node id, or lock name
  LaneKind kind = LaneKind::Node;
};

// One executed event, as the trace recorded it.
struct SimEvent {
  std::uint64_t time = 0;      // simulated time of the entry
  std::string kind;            // the event kind's text ("ShipDeliver", ...)
  // Where it happened, as an index into lanes: for a write, the lane of the
  // primary that took it, though node names the node it was queued under.
  int lane = 0;
  std::string node;            // the event's node id as recorded (may be empty)
  std::string from;            // sender of a message, first end of a link
  std::string to;              // receiver of a message, second end of a link
  std::uint64_t lsn = 0;       // the LSN it carries or is about; 0 when none
  std::uint64_t block = 0;     // block of a write; meaningful when lsn != 0 or kind is a write start
  std::string lock;            // lock name of a lock event
  std::string thread;          // acting thread of a lock event
  std::string note;            // what the event did, in the simulator's words
  Outcome outcome = Outcome::None;
  std::uint64_t dueTime = 0;   // when the message this event sends is due; 0 when unknown
};

// The kinds of arrow.
enum class MessageKind {
  Ship,     // "ship": a log entry, primary -> replica
  Barrier,  // "barrier": make everything up to an LSN durable, primary -> replica
  Ack,      // "ack": the barrier is durable, replica -> primary
};

struct SimMessage {
  MessageKind kind = MessageKind::Ship;
  std::uint64_t lsn = 0;
  int fromLane = 0;
  int toLane = 0;
  int send = 0;     // event index of the send
  int end = -1;     // event index where it arrived or died; -1 when none did
  Outcome outcome = Outcome::Lost;  // Delivered, Dropped, Lost or InFlight
};

// The coordinator's committed LSN rose to `lsn` with event `event`.
struct CommitAdvance {
  int event = 0;
  std::uint64_t lsn = 0;
};

// Shading on a lane.
enum class IntervalKind {
  Down,     // "down": the node is crashed
  LinkCut,  // "cut": the link between the lane and peerLane is down
};

struct Interval {
  IntervalKind kind = IntervalKind::Down;
  int lane = 0;
  int peerLane = -1;  // the other end of a cut link; -1 for Down
  int from = 0;       // first event row covered (the crash or cut)
  int to = -1;        // row of the restart or heal; -1 when it lasts to the end
};

// A message the adapter knows the end of although no printed event shows it
// arriving: fenced silently at its receiver (at `row`, the first printed row
// after the fence), or still queued when the run ended.
struct MessageFate {
  MessageKind kind = MessageKind::Ship;
  std::uint64_t lsn = 0;
  std::string from;  // sending node
  std::string to;    // receiving node
  int row = -1;      // fenced: where; in flight: -1
};

// An event that helped make the violation.
struct CauseRow {
  int row = -1;      // its row; -1 when the printed trace leaves it out
  std::string text;  // what it did, in a line
};

// A node at the end of a run beside the reference history: what its log
// holds and what it shows for the committed prefix.
struct FinalNode {
  std::string id;
  std::string role;  // "primary" or "replica"
  bool running = false;
  std::uint64_t receivedLSN = 0;
  std::uint64_t flushedLSN = 0;
  std::string held;                   // the LSNs its log holds: "1-3, 5"; "none"
  std::vector<std::uint64_t> lacks;   // LSNs below its received mark it lacks (its holes)
  std::string data;                   // its blocks at the committed LSN: "2:1 5:3"; "" for none
  std::vector<std::string> differs;   // blocks where it differs from the reference: "block 2: 0, want 1"
};

// The cluster at the end of a run against the reference history (every
// write the primary accepted), at the coordinator's committed LSN.
struct FinalState {
  bool known = false;              // set by an adapter that knows the cluster
  std::uint64_t committedLSN = 0;  // the coordinator's
  std::string primary;             // the coordinator's primary
  std::uint64_t epoch = 0;         // the coordinator's epoch
  std::uint64_t writes = 0;        // writes in the reference history
  std::string reference;           // the reference's blocks at the committed LSN: "2:1 5:3"
  std::vector<FinalNode> nodes;    // in id order
};

// Rows over which a node's log lacked an LSN below its received mark: from
// the arrival that opened the hole (or changed what it lacks) to the arrival
// that filled it (or changed it).
struct HoleSpan {
  int lane = 0;
  int from = 0;       // first row covered
  int to = -1;        // first row no longer covered; -1 when it lasts to the end
  std::string lacks;  // the LSNs lacked over the span: "1" or "1, 3"
};

struct SimulatorView {
  std::string title;               // e.g. "commit-safety seed 2126"
  std::vector<std::string> facts;  // short lines shown under the title, e.g. "jitter-max 8"
  std::vector<Lane> lanes;         // node lanes first, then lock lanes
  std::vector<SimEvent> events;    // in trace order
  std::vector<SimMessage> messages;
  std::vector<CommitAdvance> commits;
  std::vector<Interval> intervals;
  int violationEvent = -1;         // row of the first violating event; -1 when none or unknown
  std::string violation;           // the violation text; empty when the run kept its invariants
  std::string why;                 // "<property> — violated: <facts>" of the first violation
  std::vector<CauseRow> causes;    // the events that made it, in order
  std::vector<std::string> logs;   // each node's log at the end, a hole marked
  std::vector<std::string> holes;  // the nodes whose log has a hole at the end
  // With fatesKnown, the adapter has said which unarrived messages were
  // fenced silently and which were still in flight; any other is lost.
  bool fatesKnown = false;
  std::vector<MessageFate> fenced;
  std::vector<MessageFate> inFlight;
  FinalState final;  // the page's final-state panel; shown when known
  std::vector<HoleSpan> holeSpans;  // per node lane, in lane then row order
};

// Derives messages (by pairing each send with the event where its message
// arrived or died) and crash and link intervals from the events, replacing
// what the view held. A message no event shows arriving ends where the
// adapter says (fenced, inFlight; set them first); without fatesKnown it is
// placed by its due time, and `violation` decides: a run stopped by a
// violation leaves the messages due at its last time in flight. A message is known by its kind, LSN and two ends: a send
// of ShipEntry, BarrierSend or BarrierFsync (the acknowledgement's send) meets
// the first later ShipDeliver, BarrierDeliver or BarrierAck with the same key.
// Retries of a waiting barrier belong to the barrier's first arrival.
void CompleteSimulatorView(SimulatorView& view);

// One node in the explorer's cluster state.
struct NodeState {
  std::string id;
  std::string role;         // "primary" or "replica"
  std::uint64_t epoch = 0;  // the epoch the node believes in
  bool running = false;
  std::uint64_t receivedLSN = 0;
  std::uint64_t flushedLSN = 0;
  std::string held;   // the LSNs its log holds: "1-3, 5"
  bool hole = false;  // its log lacks an LSN below its received mark
};

// A one-way link from -> to.
struct LinkEnd {
  std::string from;
  std::string to;
};

// A write the primary accepted above the committed LSN.
struct PendingState {
  std::uint64_t lsn = 0;
  bool committed = false;  // its own commit rule held (the committed LSN may still lag below it)
};

struct ClusterState {
  std::uint64_t epoch = 0;         // the coordinator's epoch
  std::string primary;             // the coordinator's primary id
  std::uint64_t committedLSN = 0;  // the coordinator's committed LSN
  int inFlight = 0;                // messages queued in the cluster
  std::vector<NodeState> nodes;    // in member order
  std::vector<LinkEnd> cut;        // one-way links between members that are down, ascending
  std::vector<PendingState> above;  // the lowest writes above committedLSN, at most a few, ascending
  int aboveCount = 0;              // how many writes lie above committedLSN in all
};

struct ExplorerStep {
  int step = 0;
  std::string event;   // "commit_write", ...
  std::string detail;  // the step's detail text
  ClusterState after;  // the cluster once the step had run
  std::vector<std::string> deliveries;  // what its ticks delivered or fenced, a line each
};

// The progress check's quiet period after the last step: links healed,
// stopped nodes started, ticks with catch-ups, until the cluster settled or
// a check failed.
struct ExplorerQuiet {
  std::string detail;                   // what the period does, in a line
  ClusterState after;                   // the cluster once it ended
  std::vector<std::string> deliveries;  // what its ticks delivered or fenced, a line each
};

struct ExplorerView {
  std::string title;
  std::vector<std::string> facts;
  ClusterState initial;  // before the first step
  std::vector<ExplorerStep> steps;
  // Whether the walk went on into a quiet period (the page's row after the
  // last step), and whether the run failed in it (a stall, or a check that
  // failed during it). failingStep is -1 when quietFailed.
  bool quieted = false;
  ExplorerQuiet quiet;
  bool quietFailed = false;
  int failingStep = -1;  // the step that failed or after which a check failed; -1 when none
  std::string error;     // the run's error text; empty when it passed
  std::string why;       // "<property> — violated: <facts>", or the refusal
  std::vector<std::string> causes;  // the events that made the violation
};

// One self-contained HTML page that draws the view.
std::string RenderSimulatorHtml(const SimulatorView& view);
std::string RenderExplorerHtml(const ExplorerView& view);

// The view as the JSON the page embeds (exposed for tests).
std::string SimulatorJson(const SimulatorView& view);
std::string ExplorerJson(const ExplorerView& view);

}  // namespace runview

#endif  // RUNVIEW_VIEW_H_
