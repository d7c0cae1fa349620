// The run pages: the view as JSON in the data element of the one page shell
// (page.h), drawn by the checked-in script and style sheet embedded at build
// time.
#include <string>

#include "runview/assets.h"
#include "runview/json.h"
#include "runview/page.h"
#include "runview/view.h"

namespace runview {
namespace {

using internal::JsonWriter;

// Every kind other than Lock reads as "node", so a new LaneKind needs its own case here.
std::string_view laneKindText(LaneKind k) { return k == LaneKind::Lock ? "lock" : "node"; }

// With no default label, a compiler can warn when a new kind is not handled. The return after the
// switch covers a value outside the enumerators.
std::string_view messageKindText(MessageKind k) {
  switch (k) {
    case MessageKind::Ship: return "ship";
    case MessageKind::Barrier: return "barrier";
    case MessageKind::Ack: return "ack";
  }
  return "";
}

std::string_view intervalKindText(IntervalKind k) { return k == IntervalKind::LinkCut ? "cut" : "down"; }

// Writes two members and no braces, so the caller must already have an object open.
void writeFacts(JsonWriter& w, const std::string& title, const std::vector<std::string>& facts) {
  w.Member("title", title);
  w.BeginArray("facts");
  for (const std::string& f : facts) w.Value(f);
  w.EndArray();
}

// Empty and zero fields are left out: most events use few of them, and the
// page treats a missing field as empty.
void writeEvent(JsonWriter& w, const SimEvent& e) {
  w.BeginObject();
  w.Member("t", e.time);
  w.Member("k", e.kind);
  // Written even when zero, since lane 0 is a real lane: an index into the "lanes" array.
  w.Member("l", e.lane);
  if (!e.node.empty()) w.Member("n", e.node);
  if (!e.from.empty()) w.Member("f", e.from);
  if (!e.to.empty()) w.Member("to", e.to);
  if (e.lsn != 0) w.Member("lsn", e.lsn);
  // Only writes and their entries carry a block; a barrier's block is none.
  if (e.kind == "WriteStart" || e.kind == "ShipEntry" || e.kind == "ShipDeliver") w.Member("b", e.block);
  if (!e.lock.empty()) w.Member("lock", e.lock);
  if (!e.thread.empty()) w.Member("th", e.thread);
  w.Member("note", e.note);
  // None would be written as "", which is what a missing field means to the page.
  if (e.outcome != Outcome::None) w.Member("o", OutcomeText(e.outcome));
  if (e.dueTime != 0) w.Member("due", e.dueTime);
  w.EndObject();
}

// Writes members only. The caller opens and closes the object around them, which lets the same
// code fill "initial" and each "after".
void writeClusterState(JsonWriter& w, const ClusterState& s) {
  w.Member("epoch", s.epoch);
  w.Member("primary", s.primary);
  w.Member("committed", s.committedLSN);
  w.Member("inFlight", s.inFlight);
  w.BeginArray("nodes");
  for (const NodeState& n : s.nodes) {
    w.BeginObject();
    w.Member("id", n.id);
    w.Member("role", n.role);
    w.Member("epoch", n.epoch);
    w.Member("running", n.running);
    w.Member("received", n.receivedLSN);
    w.Member("flushed", n.flushedLSN);
    w.Member("held", n.held);
    if (n.hole) w.Member("hole", true);
    w.EndObject();
  }
  w.EndArray();
  w.BeginArray("above");
  // Each entry is a pair of LSN and committed flag: LSN 7, committed, becomes [7,1], and
  // uncommitted [7,0]. The casts select the signed integer form of Value, so an LSN must stay
  // below 2^63.
  for (const PendingState& p : s.above) {
    w.BeginArray();
    w.Value(static_cast<std::int64_t>(p.lsn));
    w.Value(static_cast<std::int64_t>(p.committed ? 1 : 0));
    w.EndArray();
  }
  w.EndArray();
  w.Member("aboveCount", s.aboveCount);
  w.BeginArray("cut");
  // A pair is ordered, from first and to second, so a cut in one direction can be told from its
  // reverse.
  for (const LinkEnd& l : s.cut) {
    w.BeginArray();
    w.Value(l.from);
    w.Value(l.to);
    w.EndArray();
  }
  w.EndArray();
}

// Opens its own "final" object, unlike writeClusterState, so it must be called where a member may
// stand.
void writeFinal(JsonWriter& w, const FinalState& f) {
  w.BeginObject("final");
  w.Member("committed", f.committedLSN);
  w.Member("primary", f.primary);
  w.Member("epoch", f.epoch);
  w.Member("writes", f.writes);
  w.Member("reference", f.reference);
  w.BeginArray("nodes");
  for (const FinalNode& n : f.nodes) {
    w.BeginObject();
    w.Member("id", n.id);
    w.Member("role", n.role);
    w.Member("running", n.running);
    w.Member("received", n.receivedLSN);
    w.Member("flushed", n.flushedLSN);
    w.Member("held", n.held);
    // An array of numbers, written even when empty: a node lacking LSNs 3 and 5 gets [3,5], one
    // lacking nothing gets [].
    w.BeginArray("lacks");
    for (std::uint64_t l : n.lacks) w.Value(static_cast<std::int64_t>(l));
    w.EndArray();
    w.Member("data", n.data);
    w.BeginArray("differs");
    for (const std::string& d : n.differs) w.Value(d);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// The shell holds views, not copies, so title and json must live until RenderPage returns its own
// string, as they do here. The title goes in raw because RenderPage escapes it; escaping here as
// well would show entities to the reader. The body stays empty: the script draws everything.
std::string page(std::string_view kind, const std::string& title, const std::string& json) {
  internal::PageShell shell;
  shell.view = kind;
  shell.title = title;
  shell.css = kViewCss;
  shell.noscript = "This page draws the run with a script; enable scripts to see it.";
  shell.dataId = "run-data";
  shell.data = json;
  shell.script = kViewJs;
  return internal::RenderPage(shell);
}

}  // namespace

// The results are string literals, so the returned view stays valid after the call.
std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::None: return "";
    case Outcome::Delivered: return "delivered";
    case Outcome::Dropped: return "dropped";
    case Outcome::Rejected: return "rejected";
    case Outcome::Waiting: return "waiting";
    case Outcome::Blocked: return "blocked";
    case Outcome::Lost: return "lost";
    case Outcome::InFlight: return "in flight";
  }
  return "";
}

// Writes the view as it stands and derives nothing, so messages, intervals and the like must have
// been filled in before. They refer to lanes and events by index, which is why both arrays are
// written whole and in their stored order; skipping or sorting an entry would shift every later
// reference.
std::string SimulatorJson(const SimulatorView& view) {
  JsonWriter w;
  w.BeginObject();
  w.Member("view", "simulator");
  writeFacts(w, view.title, view.facts);
  w.BeginArray("lanes");
  for (const Lane& l : view.lanes) {
    w.BeginObject();
    w.Member("name", l.name);
    w.Member("kind", laneKindText(l.kind));
    w.EndObject();
  }
  w.EndArray();
  w.BeginArray("events");
  for (const SimEvent& e : view.events) writeEvent(w, e);
  w.EndArray();
  w.BeginArray("messages");
  // Here "f" and "to" are lane indexes, while in an event they are node names. "s" and "e" are
  // event indexes: a ship sent at event 0 from lane 0 and delivered at event 5 on lane 1 has f 0,
  // to 1, s 0, e 5. An end of -1 means no event ended it.
  for (const SimMessage& m : view.messages) {
    w.BeginObject();
    w.Member("k", messageKindText(m.kind));
    w.Member("lsn", m.lsn);
    w.Member("f", m.fromLane);
    w.Member("to", m.toLane);
    w.Member("s", m.send);
    w.Member("e", m.end);
    w.Member("o", OutcomeText(m.outcome));
    w.EndObject();
  }
  w.EndArray();
  w.BeginArray("commits");
  for (const CommitAdvance& c : view.commits) {
    w.BeginObject();
    w.Member("e", c.event);
    w.Member("lsn", c.lsn);
    w.EndObject();
  }
  w.EndArray();
  w.BeginArray("intervals");
  // In an interval "f" and "to" are event indexes, and a "to" of -1 means it was still open when
  // the trace ended. "p" is -1 for a node that is down, as only a cut link has a peer.
  for (const Interval& i : view.intervals) {
    w.BeginObject();
    w.Member("k", intervalKindText(i.kind));
    w.Member("l", i.lane);
    w.Member("p", i.peerLane);
    w.Member("f", i.from);
    w.Member("to", i.to);
    w.EndObject();
  }
  w.EndArray();
  w.Member("violationEvent", view.violationEvent);
  w.Member("violation", view.violation);
  w.Member("why", view.why);
  w.BeginArray("causes");
  for (const CauseRow& c : view.causes) {
    w.BeginObject();
    w.Member("r", c.row);
    w.Member("text", c.text);
    w.EndObject();
  }
  w.EndArray();
  w.BeginArray("logs");
  for (const std::string& l : view.logs) w.Value(l);
  w.EndArray();
  w.BeginArray("holes");
  for (const std::string& h : view.holes) w.Value(h);
  w.EndArray();
  // Left out when unknown, so that the page can tell a missing final state from one whose values
  // are zero.
  if (view.final.known) writeFinal(w, view.final);
  w.BeginArray("holeSpans");
  // "lacks" is text such as "3, 5" here, not the number array that writeFinal writes under the
  // same key.
  for (const HoleSpan& h : view.holeSpans) {
    w.BeginObject();
    w.Member("l", h.lane);
    w.Member("f", h.from);
    w.Member("to", h.to);
    w.Member("lacks", h.lacks);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Text();
}

// The state after each step is written in full, not as a difference from the one before, so any
// step can be shown without replaying the earlier ones.
std::string ExplorerJson(const ExplorerView& view) {
  JsonWriter w;
  w.BeginObject();
  w.Member("view", "explorer");
  writeFacts(w, view.title, view.facts);
  w.BeginObject("initial");
  writeClusterState(w, view.initial);
  w.EndObject();
  w.BeginArray("steps");
  for (const ExplorerStep& s : view.steps) {
    w.BeginObject();
    w.Member("step", s.step);
    w.Member("event", s.event);
    w.Member("detail", s.detail);
    w.BeginObject("after");
    writeClusterState(w, s.after);
    w.EndObject();
    if (!s.deliveries.empty()) {
      w.BeginArray("deliveries");
      for (const std::string& d : s.deliveries) w.Value(d);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  // A quiet period follows the last step and has its own "failed" flag, because a failure there
  // belongs to no step and leaves failingStep at -1. Its deliveries are written even when empty,
  // unlike a step's.
  if (view.quieted) {
    w.BeginObject("quiet");
    w.Member("detail", view.quiet.detail);
    w.BeginObject("after");
    writeClusterState(w, view.quiet.after);
    w.EndObject();
    w.BeginArray("deliveries");
    for (const std::string& d : view.quiet.deliveries) w.Value(d);
    w.EndArray();
    w.Member("failed", view.quietFailed);
    w.EndObject();
  }
  w.Member("failingStep", view.failingStep);
  w.Member("error", view.error);
  w.Member("why", view.why);
  w.BeginArray("causes");
  for (const std::string& c : view.causes) w.Value(c);
  w.EndArray();
  w.EndObject();
  return w.Text();
}

// The view's name goes both into the body's data-view and into the JSON, so the two literals must
// change together. The title also appears twice, escaped as HTML in the head and as a JSON string
// in the data.
std::string RenderSimulatorHtml(const SimulatorView& view) {
  return page("simulator", view.title, SimulatorJson(view));
}

std::string RenderExplorerHtml(const ExplorerView& view) {
  return page("explorer", view.title, ExplorerJson(view));
}

}  // namespace runview
