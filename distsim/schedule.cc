// Schedules: recording a run's inputs and choices, replaying them, and the
// text a person reads and edits.
#include "distsim/schedule.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/integer.h"

namespace distsim {
namespace {

// Times past this are refused: far beyond any run, and sums of two stay
// inside 64 bits.
constexpr std::uint64_t kMaxScheduleTime = std::uint64_t{1} << 62;

// The words here are spelled out again in IsScheduleLine and ParseScheduleLine, so a change to one
// must be made in all three or formatted lines stop reading back.
std::string_view messageWord(ScheduledKind k) {
  switch (k) {
    case ScheduledKind::Ship:
      return "ship";
    case ScheduledKind::Barrier:
      return "barrier";
    case ScheduledKind::Ack:
      return "ack";
  }
  return "?";
}

struct InputWord {
  std::string_view word;
  EventKind kind;
};
// Read in both directions: inputWord goes from kind to word for the text, ParseScheduleLine from
// word to kind. A word added here also needs its own case in inputLine, which otherwise yields an
// empty line, and in ParseScheduleLine, whose default case would parse it as a lock request.
constexpr InputWord kInputWords[] = {
    {"write", EvWriteStart},          {"crash", EvNodeCrash},    {"restart", EvNodeRestart},
    {"flusher-tick", EvFlusherTick},  {"link-down", EvLinkDown}, {"link-up", EvLinkUp},
    {"promote", EvPromote},           {"lock-acquire", EvLockAcquire}, {"lock-release", EvLockRelease},
};

// Gives an empty view for a kind with no word in the table.
std::string_view inputWord(EventKind k) {
  for (const InputWord& w : kInputWords) {
    if (w.kind == k) return w.word;
  }
  return "";
}

// Splits at runs of spaces and tabs, so no empty word comes out. The views point into line, so the
// text behind it must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Refuses text that is not a decimal number and times above kMaxScheduleTime. The whole line is
// passed along just to open the error message.
base::Error parseTime(std::string_view line, std::string_view text, std::uint64_t& out) {
  if (base::ParseDecimal(text, out) != base::NumError::kNone || out > kMaxScheduleTime) {
    return base::Errorf("%s: bad time %q", line, text);
  }
  return {};
}

// "a->b" into its two ends.
bool splitArrow(std::string_view s, std::string& from, std::string& to) {
  const std::size_t arrow = s.find("->");
  // Both ends must be non-empty: "a->" has its arrow at 1 and size 3, so 1 + 2 >= 3 refuses it.
  // The split is at the first arrow, so "a->b->c" gives "a" and "b->c".
  if (arrow == std::string_view::npos || arrow == 0 || arrow + 2 >= s.size()) return false;
  from = std::string(s.substr(0, arrow));
  to = std::string(s.substr(arrow + 2));
  return true;
}

// "x: a, b, c" after the head: the names, in order.
std::vector<std::string> nameList(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Without a comma left, substr takes the whole rest. Blanks inside an item stay, because event
    // names such as "deliver w1 p->r1" contain them.
    const std::string_view item = trim(rest.substr(0, comma));
    // Empty items are dropped, so "A,,B" gives A and B.
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The counterpart of nameList: a name that held a comma would come back as two.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  return out;
}

// Writes the form that ParseScheduleLine reads, so the two must change together. A link line
// leaves out "on" when Node equals From, because the parser fills in From for a missing "on"; a
// promotion leaves it out when Node is empty.
std::string inputLine(const ScheduledInput& in) {
  const std::string_view word = inputWord(in.Kind);
  switch (in.Kind) {
    case EvWriteStart:
      return base::Sprintf("write %s at %d on %s block %d", in.Label, in.At, in.Node, in.Block);
    case EvNodeCrash:
    case EvNodeRestart:
    case EvFlusherTick:
      return base::Sprintf("%s %s at %d", word, in.Node, in.At);
    case EvLinkDown:
    case EvLinkUp:
      return base::Sprintf("%s %s %s at %d", word, in.From, in.To, in.At) +
             (in.Node != in.From ? " on " + in.Node : "");
    case EvPromote:
      return base::Sprintf("promote %s at %d", in.Promote, in.At) + (in.Node.empty() ? "" : " on " + in.Node);
    case EvLockAcquire:
    case EvLockRelease:
      return base::Sprintf("%s %s %s at %d on %s", word, in.Lock, in.Thread, in.At, in.Node);
    default:
      return "";
  }
}

// The label has no place in an Event. QueueInputs keeps it separately, under the queue ID of the
// write.
Event eventOf(const ScheduledInput& in) {
  Event e;
  e.Time = in.At;
  e.Kind = in.Kind;
  e.NodeID = in.Node;
  e.Payload.Write.Block = in.Block;
  e.Payload.FromNode = in.From;
  e.Payload.ToNode = in.To;
  e.Payload.LockName = in.Lock;
  e.Payload.ThreadID = in.Thread;
  e.Payload.PromoteID = in.Promote;
  return e;
}

}  // namespace

int SimSchedule::Writes() const {
  return static_cast<int>(
      std::count_if(Inputs.begin(), Inputs.end(), [](const ScheduledInput& in) { return in.Kind == EvWriteStart; }));
}

// Counts by exclusion, so a new input kind counts as a fault until it is listed here.
int SimSchedule::Faults() const {
  return static_cast<int>(std::count_if(Inputs.begin(), Inputs.end(), [](const ScheduledInput& in) {
    return in.Kind != EvWriteStart && in.Kind != EvLockAcquire && in.Kind != EvLockRelease;
  }));
}

std::vector<std::string> FormatSchedule(const SimSchedule& s) {
  // (time, group, index): inputs, then messages, then orders at one time;
  // grants after everything.
  std::vector<std::tuple<std::uint64_t, int, std::size_t, std::string>> lines;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < s.Inputs.size(); ++i) {
    lines.emplace_back(s.Inputs[i].At, 0, i, inputLine(s.Inputs[i]));
    last = std::max(last, s.Inputs[i].At);
  }
  for (std::size_t i = 0; i < s.Messages.size(); ++i) {
    const ScheduledMessage& m = s.Messages[i];
    std::string text = base::Sprintf("%s %s %s->%s sent %d", messageWord(m.Kind), m.Write, m.From, m.To, m.Sent);
    // The note after '#' has to be cut off before the line reaches ParseScheduleLine, which
    // accepts 5 or 7 words for a message and would count 8 with the note.
    text += m.Arrives ? base::Sprintf(" arrives %d", *m.Arrives) : "  # never left";
    lines.emplace_back(m.Sent, 1, i, std::move(text));
    last = std::max(last, m.Sent);
  }
  for (std::size_t i = 0; i < s.Ties.size(); ++i) {
    lines.emplace_back(s.Ties[i].At, 2, i, base::Sprintf("order at %d: %s", s.Ties[i].At, joined(s.Ties[i].Events)));
  }
  for (std::size_t i = 0; i < s.Grants.size(); ++i) {
    // Grants have no time of their own. The largest 64-bit value puts them last, above
    // kMaxScheduleTime and so above every time the parser accepts.
    lines.emplace_back(std::numeric_limits<std::uint64_t>::max(), 3, i,
                       base::Sprintf("grants %s: %s", s.Grants[i].Lock, joined(s.Grants[i].Threads)));
  }
  // The text is left out of the comparison: within one time and group the index decides, which
  // keeps the order of the schedule's own vectors. That order matters for inputs, since events of
  // one time that no order line ranks run as they were queued.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& line : lines) out.push_back(std::move(std::get<3>(line)));
  return out;
}

// Looks at the first word alone, so "write nonsense" passes here and is refused as malformed by
// ParseScheduleLine.
bool IsScheduleLine(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.empty()) return false;
  if (w[0] == "ship" || w[0] == "barrier" || w[0] == "ack" || w[0] == "order" || w[0] == "grants") return true;
  return std::any_of(std::begin(kInputWords), std::end(kInputWords),
                     [&](const InputWord& iw) { return iw.word == w[0]; });
}

// The first word picks one of three grammars: order and grants lines, messages, inputs. Each
// result is built in a local and appended as the last step, so a refused line leaves s as it was.
// Names and nodes are not looked up here; CheckSchedule does that once the whole schedule is
// known.
base::Error ParseScheduleLine(std::string_view line, SimSchedule& s) {
  line = trim(line);
  const std::vector<std::string_view> w = words(line);
  if (w.empty()) return base::Errorf("empty schedule line");
  const auto bad = [&] { return base::Errorf("malformed schedule line %q", line); };

  if (w[0] == "order" || w[0] == "grants") {
    // The first colon ends the head, so the event names after it are never split into words.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad();
    const std::vector<std::string_view> head = words(line.substr(0, colon));
    std::vector<std::string> names = nameList(line.substr(colon + 1));
    if (names.empty()) return bad();
    if (w[0] == "order") {
      TieOrder t;
      if (head.size() != 3 || head[1] != "at") return bad();
      if (base::Error err = parseTime(line, head[2], t.At)) return err;
      // First finds the entry of a time by binary search over Ties, which needs rising times with
      // no repeats. After "order at 7", another line for 7 or one for 5 is refused.
      if (!s.Ties.empty() && s.Ties.back().At >= t.At) {
        return base::Errorf("%s: order lines must come in rising time, once per time", line);
      }
      t.Events = std::move(names);
      s.Ties.push_back(std::move(t));
    } else {
      if (head.size() != 2) return bad();
      s.Grants.push_back(LockGrants{std::string(head[1]), std::move(names)});
    }
    return {};
  }

  if (w[0] == "ship" || w[0] == "barrier" || w[0] == "ack") {
    ScheduledMessage m;
    m.Kind = w[0] == "ship" ? ScheduledKind::Ship : w[0] == "barrier" ? ScheduledKind::Barrier : ScheduledKind::Ack;
    // Five words are "ship w1 p->r1 sent 4"; seven add "arrives 12". With five, Arrives stays
    // unset, meaning the message never left.
    if ((w.size() != 5 && w.size() != 7) || w[3] != "sent") return bad();
    m.Write = std::string(w[1]);
    if (!splitArrow(w[2], m.From, m.To)) return bad();
    if (base::Error err = parseTime(line, w[4], m.Sent)) return err;
    if (w.size() == 7) {
      if (w[5] != "arrives") return bad();
      std::uint64_t at = 0;
      if (base::Error err = parseTime(line, w[6], at)) return err;
      m.Arrives = at;
    }
    s.Messages.push_back(std::move(m));
    return {};
  }

  ScheduledInput in;
  const auto kind = std::find_if(std::begin(kInputWords), std::end(kInputWords),
                                 [&](const InputWord& iw) { return iw.word == w[0]; });
  if (kind == std::end(kInputWords)) return base::Errorf("unknown schedule line %q", line);
  in.Kind = kind->kind;
  // The words before "at" name the subject; "on NODE" may follow the time.
  std::size_t at = 1;
  while (at < w.size() && w[at] != "at") ++at;
  // Covers both a missing "at", where the loop stopped at w.size(), and an "at" with no time after
  // it.
  if (at + 1 >= w.size()) return bad();
  if (base::Error err = parseTime(line, w[at + 1], in.At)) return err;
  // next is the first word not yet used up. In "write w1 at 3 on p block 2" at is 2, so next is 4,
  // and "on p" moves it to 6. Each case below checks where next ended, which refuses trailing
  // words.
  std::size_t next = at + 2;
  bool hasOn = false;
  if (next + 1 < w.size() && w[next] == "on") {
    in.Node = std::string(w[next + 1]);
    hasOn = true;
    next += 2;
  }
  // The number of words between the first word and "at": 1 for "crash p at 9", 2 for "link-down p
  // r1 at 4".
  const std::size_t subject = at - 1;
  switch (in.Kind) {
    case EvWriteStart:
      // A write needs its node and exactly two more words, "block" and the number. In the example
      // above next is 6 and the line has 8 words, so 6 + 2 matches.
      if (subject != 1 || !hasOn || next + 2 != w.size() || w[next] != "block") return bad();
      in.Label = std::string(w[1]);
      if (base::ParseDecimal(w[next + 1], in.Block) != base::NumError::kNone) {
        return base::Errorf("%s: bad block %q", line, w[next + 1]);
      }
      return s.Inputs.push_back(std::move(in)), base::Error{};
    case EvNodeCrash:
    case EvNodeRestart:
    case EvFlusherTick:
      // The subject is already the node, so an "on" here is refused rather than allowed to name a
      // second one.
      if (subject != 1 || hasOn || next != w.size()) return bad();
      in.Node = std::string(w[1]);
      break;
    case EvLinkDown:
    case EvLinkUp:
      if (subject != 2 || next != w.size()) return bad();
      in.From = std::string(w[1]);
      in.To = std::string(w[2]);
      // The default that inputLine relies on when it leaves "on" out. Node is where the event
      // happens, so "on r1" can place the change at the other end.
      if (!hasOn) in.Node = in.From;
      break;
    case EvPromote:
      // "on" is optional for a promotion. Without it Node stays empty, and inputLine leaves it out
      // again.
      if (subject != 1 || next != w.size()) return bad();
      in.Promote = std::string(w[1]);
      break;
    default:  // lock requests
      if (subject != 2 || !hasOn || next != w.size()) return bad();
      in.Lock = std::string(w[1]);
      in.Thread = std::string(w[2]);
      break;
  }
  s.Inputs.push_back(std::move(in));
  return {};
}

// Goes through the inputs first to collect write times, possible primaries and lock requests, then
// tests messages and grants against them, so the order of lines in the text does not matter here.
// It stops at the first fault. Order lines are not checked: an event name that never runs shows up
// in Unmatched after the replay.
base::Error CheckSchedule(const SimSchedule& s, std::span<const std::string> nodes) {
  const auto known = [&](const std::string& n) { return std::find(nodes.begin(), nodes.end(), n) != nodes.end(); };
  std::map<std::string, std::uint64_t> writes;  // label -> time
  // Who can receive acknowledgements: the first primary and every node a
  // promotion names.
  std::set<std::string> primaries;
  if (!nodes.empty()) primaries.insert(nodes.front());
  std::map<std::string, std::set<std::string>> lockThreads;  // lock -> threads that request it
  for (const ScheduledInput& in : s.Inputs) {
    const std::string line = inputLine(in);
    // Fields that a kind does not use are empty and are skipped.
    for (const std::string* n : {&in.Node, &in.From, &in.To, &in.Promote}) {
      if (!n->empty() && !known(*n)) return base::Errorf("%s: unknown node %s", line, *n);
    }
    // Messages refer to a write by its label, so two writes of one name would leave a message's
    // write ambiguous.
    if (in.Kind == EvWriteStart && !writes.emplace(in.Label, in.At).second) {
      return base::Errorf("%s: a second write named %s", line, in.Label);
    }
    // The time of the promotion is not weighed: a node promoted anywhere in the schedule may
    // receive acknowledgements at any time in it.
    if (in.Kind == EvPromote) primaries.insert(in.Promote);
    if (in.Kind == EvLockAcquire) lockThreads[in.Lock].insert(in.Thread);
  }
  // The arrival is not part of the key. The same message at two sending times is a resend and
  // allowed; the same sending time twice is a duplicate even when the arrivals differ.
  std::set<std::tuple<ScheduledKind, std::string, std::string, std::string, std::uint64_t>> listed;
  for (const ScheduledMessage& m : s.Messages) {
    const std::string name = base::Sprintf("%s %s %s->%s", messageWord(m.Kind), m.Write, m.From, m.To);
    for (const std::string* n : {&m.From, &m.To}) {
      if (!known(*n)) return base::Errorf("%s: unknown node %s", name, *n);
    }
    if (m.Kind == ScheduledKind::Ack && !primaries.count(m.To)) {
      return base::Errorf("%s: %s is never the primary, so no acknowledgement goes to it", name, m.To);
    }
    if (!listed.emplace(m.Kind, m.Write, m.From, m.To, m.Sent).second) {
      return base::Errorf("%s sent %d: listed twice", name, m.Sent);
    }
    const auto write = writes.find(m.Write);
    if (write == writes.end()) return base::Errorf("%s: no write named %s", name, m.Write);
    // Delay later computes Arrives - Sent in unsigned arithmetic, so an arrival at or before the
    // sending must be stopped here.
    if (m.Arrives && *m.Arrives <= m.Sent) {
      return base::Errorf("%s arrives at %d, no later than it is sent at %d", name, *m.Arrives, m.Sent);
    }
    // Matches the smallest values Delay can give: a delay of 1, plus the fixed wait of 2 for a
    // barrier. For a write at 3, a ship may leave from 4 on and a barrier from 6 on.
    const std::uint64_t least = m.Kind == ScheduledKind::Ship ? 1 : m.Kind == ScheduledKind::Barrier ? 3 : 1;
    if (m.Sent < write->second + least) {
      return base::Errorf("%s is sent at %d, but its write starts at %d%s", name, m.Sent, write->second,
                          m.Kind == ScheduledKind::Barrier ? " (a barrier leaves 3 or more after it)" : "");
    }
  }
  for (const LockGrants& g : s.Grants) {
    const auto threads = lockThreads.find(g.Lock);
    if (threads == lockThreads.end()) return base::Errorf("grants %s: no lock request names %s", g.Lock, g.Lock);
    // Checks that the thread asks for the lock at some point, not that it asks as often as it is
    // granted.
    for (const std::string& t : g.Threads) {
      if (!threads->second.count(t)) return base::Errorf("grants %s: thread %s never requests %s", g.Lock, t, g.Lock);
    }
  }
  return {};
}

// ---- ScheduleKeeper -------------------------------------------------------

base::Error ScheduleKeeper::TakeInputs(const Simulator& sim) {
  // Numbers the writes in the order Queued lists them. This has to run before the simulator does,
  // while the queue still holds just the recipe's inputs; a kind that has no schedule line ends it
  // with an error.
  int writes = 0;
  for (const SimEvent& e : sim.Queued()) {
    ScheduledInput in;
    in.At = e.Time;
    in.Kind = e.Kind;
    in.Node = sim.names->Name(e.Node);
    switch (e.Kind) {
      case EvWriteStart:
        in.Label = base::Sprintf("w%d", ++writes);
        in.Block = e.Block;
        // The link from event to name: eventName uses it for order lines, and Delay uses it to
        // name the LSN that the write receives.
        inputByID_[e.ID] = in.Label;
        break;
      case EvNodeCrash:
      case EvNodeRestart:
      case EvFlusherTick:
        break;
      case EvLinkDown:
      case EvLinkUp:
        in.From = sim.names->Name(e.From);
        in.To = sim.names->Name(e.To);
        break;
      case EvPromote:
        in.Promote = sim.names->Name(e.Promote);
        break;
      case EvLockAcquire:
      case EvLockRelease:
        in.Lock = sim.names->Name(e.Lock);
        in.Thread = sim.names->Name(e.Thread);
        break;
      default:
        return base::Errorf("a %s queued before the run cannot be part of a schedule", String(e.Kind));
    }
    inputs_.push_back(std::move(in));
  }
  return {};
}

void ScheduleKeeper::QueueInputs(Simulator& sim) {
  // A replay keeps its inputs too, so that AsRun can give them back like those of a recorded run.
  inputs_ = script_.Inputs;
  for (const ScheduledInput& in : inputs_) {
    sim.Enqueue(eventOf(in));
    // nextID is read after Enqueue as the ID the event just got, so nothing may be queued between
    // the two lines.
    if (in.Kind == EvWriteStart) inputByID_[sim.nextID] = in.Label;
  }
}

// A write's name is known once Delay has seen its ship or barrier caused by the write event. Until
// then, or for an LSN from elsewhere, the name is built from the number, such as "lsn7".
std::string ScheduleKeeper::label(std::uint64_t lsn) const {
  const auto it = writeByLSN_.find(lsn);
  return it != writeByLSN_.end() ? it->second : base::Sprintf("lsn%d", lsn);
}

// Order lines are matched against these strings by plain equality in First and Unmatched, so a
// change of wording makes existing schedules miss. On sending events Node is the sender and To the
// receiver; on deliveries and acknowledgements Node is the receiver and From the sender.
std::string ScheduleKeeper::eventName(const Simulator& sim, const SimEvent& e) const {
  const auto name = [&](NameID id) -> const std::string& { return sim.names->Name(id); };
  switch (e.Kind) {
    case EvWriteStart: {
      const auto it = inputByID_.find(e.ID);
      return "write " + (it != inputByID_.end() ? it->second : base::Sprintf("#%d", e.ID));
    }
    case EvShipEntry:
      return base::Sprintf("ship %s %s->%s", label(e.LSN), name(e.Node), name(e.To));
    case EvShipDeliver:
      return base::Sprintf("deliver %s %s->%s", label(e.LSN), name(e.From), name(e.Node));
    case EvBarrierSend:
      return base::Sprintf("barrier %s %s->%s", label(e.TargetLSN), name(e.Node), name(e.To));
    case EvBarrierDeliver:
      return base::Sprintf("barrier-deliver %s %s->%s", label(e.TargetLSN), name(e.From), name(e.Node));
    case EvBarrierFsync:
      return base::Sprintf("fsync %s on %s", label(e.TargetLSN), name(e.Node));
    case EvBarrierAck:
      return base::Sprintf("ack %s %s->%s", label(e.TargetLSN), name(e.From), name(e.Node));
    case EvNodeCrash:
    case EvNodeRestart:
    case EvFlusherTick:
      return base::Sprintf("%s %s", inputWord(e.Kind), name(e.Node));
    case EvLinkDown:
    case EvLinkUp:
      return base::Sprintf("%s %s %s", inputWord(e.Kind), name(e.From), name(e.To));
    case EvPromote:
      return "promote " + name(e.Promote);
    case EvLockAcquire:
    case EvLockRelease:
      return base::Sprintf("%s %s %s", inputWord(e.Kind), name(e.Lock), name(e.Thread));
  }
  return String(e.Kind);
}

// Chooses how long after now the event next happens, and logs messages in sent_ as it goes. A ship
// or barrier passes through twice, once for its departure and once for its arrival; an
// acknowledgement passes once. Recording draws from the simulator's jitter, while a replay reads
// the script and never draws.
std::uint64_t ScheduleKeeper::Delay(Simulator& sim, const SimEvent& cause, const SimEvent& next) {
  const std::uint64_t now = sim.Cluster->Now;
  const auto name = [&](NameID id) -> const std::string& { return sim.names->Name(id); };
  // The n-th message of the script under key, if any.
  const auto scripted = [this](const MessageKey& key, int n) -> const ScheduledMessage* {
    // Sized at first use; later calls change nothing, as the script is fixed. It stays empty when
    // no message was looked up, which is why Unmatched tests the index first.
    messageUsed_.resize(script_.Messages.size());
    for (std::size_t i = 0; i < script_.Messages.size(); ++i) {
      const ScheduledMessage& m = script_.Messages[i];
      // n drops just for messages whose whole key matches, because && stops earlier otherwise.
      // With n at 1 the first match is passed over and the second returned.
      if (m.Kind == key.kind && m.Write == key.write && m.From == key.from && m.To == key.to && n-- == 0) {
        messageUsed_[i] = true;
        return &m;
      }
    }
    return nullptr;
  };
  // The least delay, which stays in force when the script has no answer.
  std::uint64_t d = 1;
  switch (next.Kind) {
    case EvShipEntry:
    case EvBarrierSend: {
      const bool ship = next.Kind == EvShipEntry;
      const std::uint64_t lsn = ship ? next.LSN : next.TargetLSN;
      const auto it = inputByID_.find(cause.ID);
      // Has to come before the key is built: label looks the LSN up in writeByLSN_, and without
      // this entry the message would be called "lsn7" and match no line of the script.
      if (it != inputByID_.end()) writeByLSN_[lsn] = it->second;
      const MessageKey key{ship ? ScheduledKind::Ship : ScheduledKind::Barrier, label(lsn), name(next.Node),
                           name(next.To)};
      // Counts earlier sends of the same message, so a resend takes the next script line with that
      // key rather than the first one again.
      const int n = sends_[key]++;
      if (!replaying_) {
        d = sim.jitter();
      } else if (const ScheduledMessage* m = scripted(key, n)) {
        const std::uint64_t extra = ship ? 0 : 2;  // the barrier's fixed wait comes on top
        // For a write at 3 and "barrier ... sent 6", now + extra is 5 and d is 6 - 3 - 2 = 1. When
        // the run gets here too late for the scripted time, the comparison yields 1 instead of
        // letting the unsigned subtraction wrap.
        d = m->Sent > now + extra ? m->Sent - now - extra : 1;
      } else {
        unlisted_.push_back(base::Sprintf("%s %s %s->%s is not in the schedule: it left after the least delay, %d",
                                          ship ? "ship" : "barrier", key.write, key.from, key.to, d));
      }
      // Logs the real departure, which may differ from the script's. Arrives stays empty until the
      // delivery case fills it in, so a message dropped before it left reads as never left.
      sent_.push_back(ScheduledMessage{key.kind, key.write, key.from, key.to, now + d + (ship ? 0 : 2), {}});
      return d;
    }
    case EvShipDeliver:
    case EvBarrierDeliver: {
      const bool ship = next.Kind == EvShipDeliver;
      const MessageKey key{ship ? ScheduledKind::Ship : ScheduledKind::Barrier,
                           label(ship ? next.LSN : next.TargetLSN), name(next.From), name(next.Node)};
      // The sent message this delivers: the first of its key that left now
      // and has no arrival yet; n counts the ones of its key before it.
      int n = 0;
      ScheduledMessage* sent = nullptr;
      for (ScheduledMessage& m : sent_) {
        if (m.Kind != key.kind || m.Write != key.write || m.From != key.from || m.To != key.to) continue;
        // Matching on the departure time keeps resends apart: an earlier copy that never left has
        // no arrival either, but a different Sent.
        if (!m.Arrives && m.Sent == now) {
          sent = &m;
          break;
        }
        ++n;
      }
      if (!replaying_) {
        d = sim.jitter();
      } else if (const ScheduledMessage* m = scripted(key, n); m != nullptr && m->Arrives) {
        // Takes the length of the trip, not the scripted clock time. A message listed as sent 4,
        // arrives 12 that really leaves at 6 lands at 14.
        d = *m->Arrives - m->Sent;
        arrived_.resize(script_.Messages.size());
        // m points into script_.Messages, so the difference of the pointers is its index there.
        arrived_[static_cast<std::size_t>(m - script_.Messages.data())] = true;
      } else {
        unlisted_.push_back(base::Sprintf("%s %s %s->%s has no arrival in the schedule: it took the least delay, %d",
                                          ship ? "ship" : "barrier", key.write, key.from, key.to, d));
      }
      if (sent != nullptr) sent->Arrives = now + d;
      return d;
    }
    case EvBarrierAck: {
      const MessageKey key{ScheduledKind::Ack, label(next.TargetLSN), name(next.From), name(next.Node)};
      const int n = sends_[key]++;
      if (!replaying_) {
        d = sim.jitter();
      } else if (const ScheduledMessage* m = scripted(key, n); m != nullptr && m->Arrives) {
        d = *m->Arrives - m->Sent;
      } else {
        unlisted_.push_back(base::Sprintf("ack %s %s->%s is not in the schedule: it took the least delay, %d",
                                          key.write, key.from, key.to, d));
      }
      // An acknowledgement leaves now and its trip is already chosen, so the entry is complete at
      // once and needs no second step.
      sent_.push_back(ScheduledMessage{key.kind, key.write, key.from, key.to, now, now + d});
      return d;
    }
    default:
      return replaying_ ? 1 : sim.jitter();
  }
}

// Picks which of the k events due at the earliest time runs next, as an index into the queue's
// order. It is asked again for each event of that time, so what was already used has to be
// remembered between calls.
std::size_t ScheduleKeeper::First(Simulator& sim, std::size_t k) {
  const std::uint64_t at = sim.queue.EarliestAt(0).Time;
  std::size_t winner = 0;
  if (!replaying_) {
    winner = EventQueue::DrawAmong(k, sim.rng, scratch_);
  } else if (k > 1) {
    // The candidate named earliest among the order entries of this time not
    // used yet; unnamed ones after every named one, in queueing order.
    const auto tie = std::lower_bound(script_.Ties.begin(), script_.Ties.end(), at,
                                      [](const TieOrder& t, std::uint64_t x) { return t.At < x; });
    if (tie != script_.Ties.end() && tie->At == at) {
      // Kept per time because one order line spans several calls: an entry that has run must not
      // match again, or a name listed twice would claim its first place both times.
      std::vector<bool>& used = usedAt_[at];
      used.resize(tie->Events.size());
      // The size stands for "none named yet". The inner loop stops at best, so a later candidate
      // wins only with an earlier entry. With "A, B" listed and B queued before A, B sets best to
      // 1, then A sets it to 0 and wins.
      std::size_t best = tie->Events.size();
      for (std::size_t i = 0; i < k; ++i) {
        const std::string name = eventName(sim, sim.queue.EarliestAt(i));
        for (std::size_t j = 0; j < best; ++j) {
          if (!used[j] && tie->Events[j] == name) {
            best = j;
            winner = i;
            break;
          }
        }
      }
      if (best < tie->Events.size()) used[best] = true;
    }
  }
  // Noted even when a single event is due, since others may become due at the same time later on;
  // AsRun then needs the full running order. The name is taken here, while the winner's index
  // still points at it in the queue.
  ran_[at].push_back(eventName(sim, sim.queue.EarliestAt(winner)));
  if (k > 1) tied_[at] = true;
  return winner;
}

// Returns an index into waiting, which must not be empty. Without a grant to follow, a replay
// keeps 0, the first in the list.
std::size_t ScheduleKeeper::Serve(Simulator& sim, const std::string& lock, const std::vector<Event>& waiting) {
  std::size_t pick = 0;
  if (!replaying_) {
    pick = static_cast<std::size_t>(sim.rng.Intn(static_cast<int>(waiting.size())));
  } else {
    for (const LockGrants& g : script_.Grants) {
      if (g.Lock != lock) continue;
      // The position in this lock's list of threads. It is kept across calls, so successive grants
      // follow the list in order.
      std::size_t& used = grantsUsed_[lock];
      if (used < g.Threads.size()) {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
          if (waiting[i].Payload.ThreadID == g.Threads[used]) {
            pick = i;
            break;
          }
        }
        ++used;
      }
      break;
    }
  }
  granted_[lock].push_back(waiting[pick].Payload.ThreadID);
  return pick;
}

// Compares the script with the marks left by Delay, First and Serve, so it is meant for after the
// run. A recording has no script to miss and gives an empty list.
std::vector<ScheduleKeeper::Mismatch> ScheduleKeeper::Unmatched(const Simulator& sim) const {
  std::vector<Mismatch> out;
  if (!replaying_) return out;
  // A run a failure ended early never reached the lines after it: only what
  // it had time to do is held against it.
  const std::uint64_t until = sim.Cluster->Now;
  const bool finished = sim.Queued().empty();
  for (std::size_t i = 0; i < script_.Messages.size(); ++i) {
    const ScheduledMessage& m = script_.Messages[i];
    // Lines at the stopping time itself are skipped too: a run that ended at 20 with events left
    // is held to messages sent at 19 or before.
    if (m.Sent >= until && !finished) continue;
    if (i >= messageUsed_.size() || !messageUsed_[i]) {
      // Acknowledgements are left out of the arrival test because Delay marks arrived_ for ships
      // and barriers alone.
      out.push_back({Mismatch::Of::Message, i, "the run never sent this message"});
    } else if (m.Kind != ScheduledKind::Ack && m.Arrives && (finished || *m.Arrives < until) &&
               (i >= arrived_.size() || !arrived_[i])) {
      out.push_back({Mismatch::Of::Message, i, base::Sprintf("the run never delivered this message (at %d)", *m.Arrives)});
    }
  }
  for (std::size_t i = 0; i < script_.Ties.size(); ++i) {
    // Each event the line names ran at its time, and several were due then.
    const TieOrder& t = script_.Ties[i];
    if (t.At >= until && !finished) continue;
    const auto ran = ran_.find(t.At);
    const bool tied = tied_.contains(t.At);
    for (const std::string& e : t.Events) {
      // Running at the right time is not enough: unless several events were due then, the order
      // line had nothing to decide.
      if (!tied || ran == ran_.end() || std::find(ran->second.begin(), ran->second.end(), e) == ran->second.end()) {
        out.push_back({Mismatch::Of::Tie, i, base::Sprintf("%s never ran tied with other events at %d", e, t.At)});
        // One report per order line is enough, naming the first event that failed.
        break;
      }
    }
  }
  for (std::size_t i = 0; i < script_.Grants.size(); ++i) {
    const LockGrants& g = script_.Grants[i];
    // Grants carry no time, so for a run cut short there is no telling which of them it should
    // have reached.
    if (!finished) break;
    const auto used = grantsUsed_.find(g.Lock);
    const std::size_t n = used == grantsUsed_.end() ? 0 : used->second;
    if (n < g.Threads.size()) {
      out.push_back({Mismatch::Of::Grant, i,
                     base::Sprintf("lock %s served %d of the %d grants listed", g.Lock, n, g.Threads.size())});
    }
  }
  return out;
}

SimSchedule ScheduleKeeper::AsRun(const Simulator&) const {
  // In the order the text lists them, so that a schedule read back from
  // its text equals the one written.
  SimSchedule s;
  s.Inputs = inputs_;
  // The sort is stable so that inputs of one time keep their queueing order, the same order
  // FormatSchedule gets from the index.
  std::stable_sort(s.Inputs.begin(), s.Inputs.end(),
                   [](const ScheduledInput& a, const ScheduledInput& b) { return a.At < b.At; });
  s.Messages = sent_;
  std::stable_sort(s.Messages.begin(), s.Messages.end(),
                   [](const ScheduledMessage& a, const ScheduledMessage& b) { return a.Sent < b.Sent; });
  for (const auto& [at, tied] : tied_) {
    // First writes ran_ before tied_ for the same time, so at() finds its entry. The map runs
    // through times in rising order, which is what ParseScheduleLine and the search in First
    // require of Ties.
    if (tied) s.Ties.push_back(TieOrder{at, ran_.at(at)});
  }
  for (const auto& [lock, threads] : granted_) s.Grants.push_back(LockGrants{lock, threads});
  return s;
}

// ---- Runs ----------------------------------------------------------------

std::pair<SimulatorRun, base::Error> PrepareRecordedSimWorkload(const SimWorkload& w, std::int64_t seed,
                                                                const SimKnobs& knobs) {
  SimulatorRun run = PrepareSimWorkload(w, seed, knobs);
  auto keeper = std::make_shared<ScheduleKeeper>();
  // The inputs must be taken before the run starts, as running removes them from the queue. On an
  // error the prepared run is still returned beside it.
  base::Error err = keeper->TakeInputs(*run.sim);
  // The simulator gets a bare pointer; the shared pointer stored in the run below is what keeps
  // the keeper alive.
  run.sim->SetChoices(keeper.get());
  run.keeper = std::move(keeper);
  return {std::move(run), std::move(err)};
}

std::pair<SimulatorRun, base::Error> PrepareScheduledSimWorkload(const SimWorkload& w, const SimSchedule& s,
                                                                 const SimKnobs& knobs, std::int64_t seed) {
  // The primary goes first because CheckSchedule takes the front node as the first primary.
  std::vector<std::string> nodes{std::string(w.Primary)};
  for (std::string_view r : w.Replicas) nodes.emplace_back(r);
  SimulatorRun run;
  // Checked before anything is built, since the replaying keeper requires a schedule that passed;
  // on failure the run returned is an empty one.
  if (base::Error err = CheckSchedule(s, nodes)) return {std::move(run), std::move(err)};
  SimKnobs noWrites = knobs;
  noWrites.Writes = 0;
  run = PrepareSimWorkload(w, seed, noWrites);
  // The recipe's own inputs are the schedule's: only the cluster and the
  // knobs are kept of it.
  run.sim->queue.RemoveIf([](const SimEvent&) { return true; });
  // Numbering starts over, so the IDs of the schedule's inputs do not depend on how many events
  // the recipe had queued.
  run.sim->nextID = 0;
  auto keeper = std::make_shared<ScheduleKeeper>(s);
  keeper->QueueInputs(*run.sim);
  run.sim->SetChoices(keeper.get());
  run.keeper = std::move(keeper);
  return {std::move(run), base::Error{}};
}

// A run prepared without a keeper gives an empty schedule, which looks the same as one in which
// nothing was queued.
SimSchedule ScheduleOf(const SimulatorRun& run) {
  return run.keeper != nullptr ? run.keeper->AsRun(*run.sim) : SimSchedule{};
}

}  // namespace distsim
