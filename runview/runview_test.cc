// Tests of the run views without a browser: the JSON a page embeds (escaping
// that keeps hostile text inside its element), the pairing of messages and
// the shaded intervals on a small hand-made trace, and the adapters checked
// against the models they read: the committed LSN they replay against the
// coordinator's, the explorer's replay against RunExplorer.
#include "runview/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "distsim/explain.h"
#include "distsim/explorer.h"
#include "distsim/schedule.h"
#include "distsim/sim_workload.h"
#include "runview/from_distsim.h"
#include "runview/json.h"

namespace runview {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  internal::AppendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesWhatCouldEndTheScriptOrBreakIt) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "ship LSN=1 to r1", "\"ship LSN=1 to r1\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"closing script tag", "</script><!--", "\"\\u003c/script\\u003e\\u003c!--\""},
      {"ampersand", "a&b", "\"a\\u0026b\""},
      {"control characters", std::string("a\nb\tc\x01\x7f", 7), "\"a\\nb\\tc\\u0001\\u007f\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
      {"valid multibyte kept", "\xC3\xA9\xE2\x86\x92\xF0\x9F\x94\x92", "\"\xC3\xA9\xE2\x86\x92\xF0\x9F\x94\x92\""},
      {"stray byte", "a\xFF" "b", "\"a\\ufffdb\""},
      {"truncated sequence", "a\xE2\x80", "\"a\\ufffd\\ufffd\""},
      {"overlong form", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

TEST(JsonWriter, PlacesCommasAndKeepsLargeNumbersExact) {
  internal::JsonWriter w;
  w.BeginObject();
  w.Member("a", 1);
  w.BeginArray("b");
  w.Value("x");
  w.BeginArray();
  w.EndArray();
  w.Value(std::int64_t{-2});
  w.EndArray();
  w.BeginObject("c");
  w.EndObject();
  w.Member("small", std::uint64_t{9007199254740991});
  w.Member("large", std::uint64_t{18446744073709551615u});
  w.Member("t", true);
  w.EndObject();
  EXPECT_EQ(w.Text(),
            R"({"a":1,"b":["x",[],-2],"c":{},"small":9007199254740991,"large":"18446744073709551615","t":true})");
}

// A page holds exactly its own two closing script tags, whatever the run's
// texts contain, and asks for nothing outside itself.
TEST(Render, HostileTextStaysInsideTheDataElement) {
  const std::string hostile = "</script><script>alert(1)</script>\xE2\x80\xA8<!--";
  SimulatorView sim;
  sim.title = hostile;
  sim.lanes = {{hostile, LaneKind::Node}};
  SimEvent e;
  e.kind = "WriteStart";
  e.note = hostile;
  sim.events = {e};
  sim.violation = hostile;
  ExplorerView walk;
  walk.title = hostile;
  walk.steps = {{0, "tick", hostile, {}, {hostile}}};
  walk.error = hostile;
  for (const std::string& page : {RenderSimulatorHtml(sim), RenderExplorerHtml(walk)}) {
    const std::size_t start = page.find("id=\"run-data\">");
    ASSERT_NE(start, std::string::npos);
    const std::string data = page.substr(start, page.find("</script", start) - start);
    EXPECT_EQ(data.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_NE(data.find("\\u003c/script\\u003e"), std::string::npos);
    std::size_t closing = 0;
    for (std::size_t at = page.find("</script"); at != std::string::npos; at = page.find("</script", at + 1)) {
      ++closing;
    }
    EXPECT_EQ(closing, 2u);
    EXPECT_NE(page.find("<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    for (const char* fetch : {"http:", "https:", "src=", "href=", "@import", "url("}) {
      EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
    }
  }
}

// The page grows by the same amount for every further event (up to the
// digits of growing event numbers).
TEST(Render, SizeIsLinearInTheTrace) {
  const auto pageSize = [](int n) {
    SimulatorView v;
    v.lanes = {{"p", LaneKind::Node}, {"r1", LaneKind::Node}};
    for (int i = 0; i < n; ++i) {
      SimEvent ship;
      ship.time = 1000;
      ship.kind = "ShipEntry";
      ship.node = "p";
      ship.to = "r1";
      ship.lsn = 1000 + static_cast<std::uint64_t>(i % 1000);
      ship.note = "ship LSN=1000 to r1, deliver@1003";
      v.events.push_back(ship);
    }
    CompleteSimulatorView(v);
    return static_cast<double>(RenderSimulatorHtml(v).size());
  };
  const double base = pageSize(0), one = pageSize(2000), two = pageSize(4000);
  EXPECT_NEAR(two - one, one - base, 0.02 * (one - base));
}

// A small fixture of trace events, written as the simulator would record them.
class TraceBuilder {
 public:
  TraceBuilder() { view_.lanes = {{"p", LaneKind::Node}, {"r1", LaneKind::Node}, {"r2", LaneKind::Node}}; }

  int Add(std::uint64_t time, const std::string& kind, int lane, const std::string& from, const std::string& to,
          std::uint64_t lsn, Outcome outcome = Outcome::None, std::uint64_t due = 0) {
    SimEvent e;
    e.time = time;
    e.kind = kind;
    e.lane = lane;
    e.node = view_.lanes[static_cast<std::size_t>(lane)].name;
    e.from = from;
    e.to = to;
    e.lsn = lsn;
    e.outcome = outcome;
    e.dueTime = due;
    view_.events.push_back(e);
    return static_cast<int>(view_.events.size() - 1);
  }
  SimulatorView& View() { return view_; }

 private:
  SimulatorView view_;
};

constexpr int P = 0, R1 = 1, R2 = 2;

TEST(CompleteSimulatorView, PairsEachSendWithWhereItsMessageArrivedOrDied) {
  TraceBuilder t;
  const int ship1 = t.Add(1, "ShipEntry", P, "", "r1", 1, Outcome::None, 3);
  const int ship2 = t.Add(1, "ShipEntry", P, "", "r2", 1, Outcome::None, 2);
  const int bar1 = t.Add(2, "BarrierSend", P, "", "r1", 1);
  const int drop2 = t.Add(2, "ShipDeliver", R2, "p", "", 1, Outcome::Dropped);
  const int wait1 = t.Add(3, "BarrierDeliver", R1, "p", "", 1, Outcome::Waiting);
  const int deliver1 = t.Add(3, "ShipDeliver", R1, "p", "", 1, Outcome::Delivered);
  t.Add(4, "BarrierDeliver", R1, "p", "", 1, Outcome::Delivered);  // the waiting barrier's retry
  const int fsync1 = t.Add(5, "BarrierFsync", R1, "p", "", 1);
  const int ack1 = t.Add(6, "BarrierAck", P, "r1", "", 1, Outcome::Dropped);
  const int ship3 = t.Add(7, "ShipEntry", P, "", "r2", 2, Outcome::None, 9);   // receiver crashes first
  const int bar3 = t.Add(7, "BarrierSend", P, "", "r2", 2);                     // likewise
  const int ship4 = t.Add(7, "ShipEntry", P, "", "r1", 2, Outcome::None, 8);   // fenced silently at 8
  const int crash = t.Add(8, "NodeCrash", R2, "", "", 0);
  t.Add(8, "LinkDown", P, "p", "r1", 0);
  const int bar6 = t.Add(8, "BarrierSend", P, "", "r1", 4);                     // never arrives, unplaced
  const int ship5 = t.Add(9, "ShipEntry", P, "", "r1", 3, Outcome::None, 12);  // due after the end
  const int bar5 = t.Add(9, "BarrierSend", P, "", "r1", 3);                     // sent at the last time
  SimulatorView& v = t.View();
  CompleteSimulatorView(v);

  struct Want {
    const char* name;
    MessageKind kind;
    int send, from, to, end;
    Outcome outcome;
  };
  const Want want[] = {
      {"ship delivered", MessageKind::Ship, ship1, P, R1, deliver1, Outcome::Delivered},
      {"ship dropped at r2", MessageKind::Ship, ship2, P, R2, drop2, Outcome::Dropped},
      {"barrier ends at its first arrival", MessageKind::Barrier, bar1, P, R1, wait1, Outcome::Delivered},
      {"ack sent by the fsync, dropped at p", MessageKind::Ack, fsync1, R1, P, ack1, Outcome::Dropped},
      {"ship removed by r2's crash", MessageKind::Ship, ship3, P, R2, crash, Outcome::Lost},
      {"barrier removed by r2's crash", MessageKind::Barrier, bar3, P, R2, crash, Outcome::Lost},
      {"ship fenced at the first row of its due time", MessageKind::Ship, ship4, P, R1, crash, Outcome::Lost},
      {"ship due after the run", MessageKind::Ship, ship5, P, R1, -1, Outcome::InFlight},
      {"barrier sent at the last time", MessageKind::Barrier, bar5, P, R1, -1, Outcome::InFlight},
      {"barrier without a trace of arrival", MessageKind::Barrier, bar6, P, R1, -1, Outcome::Lost},
  };
  ASSERT_EQ(v.messages.size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const auto it = std::find_if(v.messages.begin(), v.messages.end(),
                                 [&](const SimMessage& m) { return m.send == w.send; });
    ASSERT_NE(it, v.messages.end());
    EXPECT_EQ(it->kind, w.kind);
    EXPECT_EQ(it->fromLane, w.from);
    EXPECT_EQ(it->toLane, w.to);
    EXPECT_EQ(it->end, w.end);
    EXPECT_EQ(it->outcome, w.outcome);
  }
}

TEST(CompleteSimulatorView, ShadesCrashesAndCutLinksUntilTheyEnd) {
  TraceBuilder t;
  const int crash = t.Add(1, "NodeCrash", R1, "", "", 0);
  t.Add(2, "NodeCrash", R1, "", "", 0);  // already down: the same interval goes on
  const int restart = t.Add(3, "NodeRestart", R1, "", "", 0);
  const int cut = t.Add(4, "LinkDown", P, "p", "r2", 0);
  t.Add(5, "LinkDown", R2, "r2", "p", 0);  // the same pair, already cut
  const int heal = t.Add(6, "LinkUp", R2, "r2", "p", 0);
  const int crash2 = t.Add(7, "NodeCrash", P, "", "", 0);
  SimulatorView& v = t.View();
  CompleteSimulatorView(v);
  ASSERT_EQ(v.intervals.size(), 4u);
  const auto is = [](const Interval& i, IntervalKind k, int lane, int peer, int from, int to) {
    return i.kind == k && i.lane == lane && i.peerLane == peer && i.from == from && i.to == to;
  };
  EXPECT_TRUE(is(v.intervals[0], IntervalKind::Down, R1, -1, crash, restart));
  EXPECT_TRUE(is(v.intervals[1], IntervalKind::LinkCut, P, R2, cut, heal));
  EXPECT_TRUE(is(v.intervals[2], IntervalKind::LinkCut, R2, P, cut, heal));
  EXPECT_TRUE(is(v.intervals[3], IntervalKind::Down, P, -1, crash2, -1));
}

// --- Adapters, against the models -------------------------------------------

int laneNamed(const SimulatorView& v, const std::string& name, LaneKind kind) {
  for (std::size_t i = 0; i < v.lanes.size(); ++i) {
    if (v.lanes[i].name == name && v.lanes[i].kind == kind) return static_cast<int>(i);
  }
  return -1;
}

TEST(SimulatorViewFromRun, KeepsEveryTraceEntryAndPointsAtTheViolation) {
  distsim::SimKnobs knobs = distsim::DefaultSimKnobs(distsim::SimWorkload::CommitSafety);
  knobs.JitterMax = 8;
  const distsim::SimulatorRun run = distsim::RunSimWorkload(distsim::SimWorkload::CommitSafety, 2126, knobs);
  ASSERT_FALSE(run.sim->Errors.empty()) << "seed 2126 with jitter 8 is the known violating run";
  const SimulatorView v = SimulatorViewFromRun(*run.sim);

  ASSERT_EQ(v.lanes.size(), 3u);
  EXPECT_EQ(v.lanes[0].name, "p");
  EXPECT_EQ(v.lanes[1].name, "r1");
  EXPECT_EQ(v.lanes[2].name, "r2");
  ASSERT_EQ(v.events.size(), run.sim->trace.size());
  for (std::size_t i = 0; i < v.events.size(); ++i) {
    const distsim::TraceEntry& entry = run.sim->trace[i];
    EXPECT_EQ(v.events[i].note, entry.Note);
    EXPECT_EQ(v.events[i].kind, distsim::String(entry.Event.Kind));
    EXPECT_EQ(v.events[i].time, entry.Time);
  }
  EXPECT_EQ(v.violation, run.sim->ErrorString());
  EXPECT_EQ(v.violationEvent, static_cast<int>(v.events.size()) - 1);
  EXPECT_TRUE(v.facts.empty()) << v.facts.front();
}

// The holes drawn over time, checked against the logs the run left: over
// many seeds, each node's spans are ordered and disjoint, and the one still
// open at the end lacks exactly what its log lacks then; the final-state
// panel's holes and data agree with the model's own lines and reference.
TEST(SimulatorViewFromRun, HolesOverTimeEndAsTheLogsDo) {
  int seedsWithHoles = 0;
  for (const distsim::SimWorkload* w : {&distsim::SimWorkload::CommitSafety, &distsim::SimWorkload::WithFaults}) {
    distsim::SimKnobs knobs = distsim::DefaultSimKnobs(*w);
    knobs.JitterMax = 8;
    for (std::int64_t seed = 0; seed < 150; ++seed) {
      SCOPED_TRACE(std::string(w->Name) + " seed " + std::to_string(seed));
      const distsim::SimulatorRun run = distsim::RunSimWorkload(*w, seed, knobs);
      const SimulatorView v = SimulatorViewFromRun(*run.sim);
      ASSERT_TRUE(v.final.known);
      bool any = false;
      for (const FinalNode& n : v.final.nodes) {
        const distsim::NodeModel& model = run.cluster->Nodes.at(n.id);
        EXPECT_EQ(n.lacks, distsim::Holes(model.Storage));
        int lane = -1, lastTo = 0;
        for (std::size_t l = 0; l < v.lanes.size(); ++l) {
          if (v.lanes[l].name == n.id) lane = static_cast<int>(l);
        }
        std::string open;  // what the span open at the end lacks
        for (const HoleSpan& h : v.holeSpans) {
          if (h.lane != lane) continue;
          EXPECT_GE(h.from, lastTo);
          EXPECT_TRUE(h.to < 0 || h.to > h.from);
          lastTo = h.to < 0 ? static_cast<int>(v.events.size()) : h.to;
          if (h.to < 0) open = h.lacks;
        }
        std::string want;
        for (std::uint64_t lsn : n.lacks) want += (want.empty() ? "" : ", ") + std::to_string(lsn);
        if (n.lacks.size() <= 8) {
          EXPECT_EQ(open, want) << n.id;
        }
        any = any || !n.lacks.empty();
        EXPECT_EQ(n.differs.empty(), n.data == v.final.reference) << n.id;
      }
      seedsWithHoles += any;
    }
  }
  EXPECT_GT(seedsWithHoles, 10) << "jitter 8 reorders ships often enough to leave holes";
}

// Over many seeds of every workload: the committed LSN the view draws rises
// exactly as the coordinator's did (each rise at an event whose time is the
// latest commit time of the LSNs it covers, ending at the coordinator's
// value), and every message event of the trace takes part in one message.
TEST(SimulatorViewFromRun, CommitsAndMessagesAgreeWithTheModel) {
  for (const distsim::SimWorkload& w : {distsim::SimWorkload::CommitSafety, distsim::SimWorkload::WithFaults,
                                        distsim::SimWorkload::SyncAll}) {
    for (std::int64_t seed = 0; seed < 60; ++seed) {
      SCOPED_TRACE(std::string(w.Name) + " seed " + std::to_string(seed));
      const distsim::SimulatorRun run = distsim::RunSimWorkload(w, seed, distsim::DefaultSimKnobs(w));
      const SimulatorView v = SimulatorViewFromRun(*run.sim);
      const distsim::Cluster& c = *run.cluster;
      std::uint64_t below = 0;
      for (const CommitAdvance& a : v.commits) {
        ASSERT_GT(a.lsn, below);
        std::uint64_t latest = 0;
        for (std::uint64_t lsn = below + 1; lsn <= a.lsn; ++lsn) {
          ASSERT_TRUE(c.Pending.at(lsn).Committed);
          latest = std::max(latest, c.Pending.at(lsn).CommittedAt);
        }
        EXPECT_EQ(v.events[static_cast<std::size_t>(a.event)].time, latest);
        below = a.lsn;
      }
      EXPECT_EQ(below, c.Coordinator.CommittedLSN);

      int sends = 0, arrivals = 0, ended = 0;
      for (const SimEvent& e : v.events) {
        sends += e.kind == "ShipEntry" || e.kind == "BarrierSend" || e.kind == "BarrierFsync";
        arrivals += e.kind == "ShipDeliver" || e.kind == "BarrierAck";
      }
      for (const SimMessage& m : v.messages) {
        if (m.outcome != Outcome::Delivered && m.outcome != Outcome::Dropped) continue;
        const SimEvent& end = v.events[static_cast<std::size_t>(m.end)];
        EXPECT_GT(m.end, m.send);
        const std::string& from = v.lanes[static_cast<std::size_t>(m.fromLane)].name;
        const std::string& to = v.lanes[static_cast<std::size_t>(m.toLane)].name;
        const auto fence = std::find_if(v.fenced.begin(), v.fenced.end(), [&](const MessageFate& f) {
          return f.kind == m.kind && f.lsn == m.lsn && f.from == from && f.to == to;
        });
        const bool arrives = (end.kind == "ShipDeliver" || end.kind == "BarrierDeliver" || end.kind == "BarrierAck") &&
                             end.node == to && end.lsn == m.lsn;
        if (!arrives) {
          // Fenced without a note: it dies on the first row after the fence.
          ASSERT_NE(fence, v.fenced.end());
          EXPECT_EQ(m.outcome, Outcome::Dropped);
          EXPECT_EQ(m.end, std::max(fence->row, m.send + 1));
          continue;
        }
        EXPECT_EQ(v.lanes[static_cast<std::size_t>(m.toLane)].name, end.node);
        EXPECT_EQ(end.lsn, m.lsn);
        ended += (m.kind == MessageKind::Ship && end.kind == "ShipDeliver") ||
                 (m.kind == MessageKind::Ack && end.kind == "BarrierAck");
      }
      EXPECT_EQ(static_cast<int>(v.messages.size()), sends);
      EXPECT_EQ(ended, arrivals);
    }
  }
}

TEST(SimulatorViewFromRun, LocksHaveTheirOwnLaneAfterTheNodes) {
  const distsim::SimulatorRun run = distsim::RunSimWorkload(
      distsim::SimWorkload::Locks, 1, distsim::DefaultSimKnobs(distsim::SimWorkload::Locks));
  const SimulatorView v = SimulatorViewFromRun(*run.sim);
  const int mu = laneNamed(v, "mu", LaneKind::Lock);
  ASSERT_EQ(mu, static_cast<int>(v.lanes.size()) - 1);
  int blocked = 0;
  for (const SimEvent& e : v.events) {
    EXPECT_EQ(e.lane, mu) << e.note;
    blocked += e.outcome == Outcome::Blocked;
  }
  EXPECT_EQ(blocked, 1);  // both threads ask at once; one of them waits
}

// The shrunk commit-safety seed 1351 at jitter 8: r1 is promoted at t=17
// while p runs, and the write queued on p for that time runs after the
// promotion, so r1, the primary then, takes it.
distsim::SimulatorRun writeAfterPromotion() {
  distsim::SimSchedule s;
  for (const char* line : {"write w1 at 1 on p block 11", "write w11 at 17 on p block 4", "promote r1 at 17",
                           "order at 17: promote r1, write w11"}) {
    EXPECT_FALSE(distsim::ParseScheduleLine(line, s)) << line;
  }
  auto [run, err] = distsim::PrepareScheduledSimWorkload(
      distsim::SimWorkload::CommitSafety, s, distsim::DefaultSimKnobs(distsim::SimWorkload::CommitSafety));
  EXPECT_FALSE(err) << err.Message();
  run.sim->Run();
  return std::move(run);
}

TEST(SimulatorViewFromRun, AWriteIsOnTheLaneOfThePrimaryThatTookIt) {
  const distsim::SimulatorRun run = writeAfterPromotion();
  const SimulatorView v = SimulatorViewFromRun(*run.sim);
  std::vector<std::string> writes;  // "lane node LSN" of each write taken
  for (std::size_t i = 0; i < v.events.size(); ++i) {
    const SimEvent& e = v.events[i];
    if (e.kind != "WriteStart") continue;
    writes.push_back(v.lanes[static_cast<std::size_t>(e.lane)].name + " " + e.node + " " + std::to_string(e.lsn));
    // The text trace keeps the line as the simulator always wrote it.
    EXPECT_NE(run.sim->trace.Lines(i, i + 1).find("WriteStart on p: write block="), std::string::npos);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"p p 1", "r1 p 2"}));
  // What the new primary sends for it leaves from its lane too.
  int fromR1 = 0;
  for (const SimMessage& m : v.messages) {
    fromR1 += m.lsn == 2 && v.lanes[static_cast<std::size_t>(m.fromLane)].name == "r1";
  }
  EXPECT_GT(fromR1, 0);
}

// A walk of seed's own draws, watched by the recorder.
RecordedWalk seedWalk(std::int64_t seed, int steps) {
  base::Rand rng(seed);
  distsim::RandDraws draws(rng);
  return RecordExplorerWalk(seed, steps, draws);
}

TEST(ExplorerViewRecorder, ShowsTheWalkWithTheStateAfterEachStep) {
  const RecordedWalk walk = seedWalk(1002, 60);
  const auto& result = walk.Result;
  const base::Error& err = walk.Err;
  const ExplorerView& view = walk.View;
  ASSERT_TRUE(err) << "seed 1002 is a known failing walk";
  // The same walk as the unwatched run's.
  const auto [plain, plainErr] = distsim::RunExplorer(1002, 60);
  ASSERT_EQ(plain->Steps.size(), result->Steps.size());
  EXPECT_EQ(plainErr.Message(), err.Message());
  ASSERT_EQ(view.steps.size(), result->Steps.size());
  for (std::size_t i = 0; i < view.steps.size(); ++i) {
    EXPECT_EQ(view.steps[i].step, static_cast<int>(i));
    EXPECT_EQ(view.steps[i].event, result->Steps[i].Event.String());
    EXPECT_EQ(view.steps[i].detail, result->Steps[i].Detail);
  }
  EXPECT_EQ(view.failingStep, static_cast<int>(view.steps.size()) - 1);
  EXPECT_EQ(view.error, err.Message());

  // The last state is the run's final cluster.
  const ClusterState& last = view.steps.back().after;
  const distsim::Cluster& c = *result->Cluster;
  EXPECT_EQ(last.committedLSN, c.Coordinator.CommittedLSN);
  EXPECT_EQ(last.epoch, c.Coordinator.Epoch);
  EXPECT_EQ(last.primary, c.Coordinator.PrimaryID);
  ASSERT_EQ(last.nodes.size(), 3u);
  for (const NodeState& n : last.nodes) {
    const distsim::NodeModel& m = c.Nodes.at(n.id);
    EXPECT_EQ(n.running, m.Running) << n.id;
    EXPECT_EQ(n.flushedLSN, m.Storage.FlushedLSN) << n.id;
    EXPECT_EQ(n.receivedLSN, m.Storage.ReceivedLSN) << n.id;
  }
  // The invariant that failed is visible: a committed write above the
  // committed LSN.
  EXPECT_TRUE(std::any_of(last.above.begin(), last.above.end(), [](const PendingState& p) { return p.committed; }));

  // Each state follows its step: a stopped node is down right after.
  for (const ExplorerStep& s : view.steps) {
    if (s.event != "stop_node") continue;
    for (const NodeState& n : s.after.nodes) {
      if (n.id == s.detail) {
        EXPECT_FALSE(n.running) << "step " << s.step;
      }
    }
  }
  EXPECT_EQ(view.initial.nodes.size(), 3u);
  EXPECT_TRUE(view.initial.cut.empty());
}

// Under the progress check a walk goes on into a quiet period, and its view
// ends with it: the cluster as the period left it, and every delivery
// attempt after the last step's, so that the steps and the period together
// show each attempt the cluster made, once, in order. Seed 1351 stalls
// there; the failure is the period's, not the last step's.
TEST(ExplorerViewRecorder, AWalkUnderTheProgressCheckEndsWithItsQuietPeriod) {
  distsim::RunRules rules;
  rules.CheckProgress = true;
  for (const std::int64_t seed : {1351, 1}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    base::Rand rng(seed);
    distsim::RandDraws draws(rng);
    const RecordedWalk walk = RecordExplorerWalk(seed, 60, draws, rules);
    const ExplorerView& v = walk.View;
    const distsim::Cluster& c = *walk.Result->Cluster;
    ASSERT_TRUE(walk.Result->Quieted);
    ASSERT_TRUE(v.quieted);
    EXPECT_EQ(v.steps.size(), 60u);
    EXPECT_EQ(v.quiet.after.committedLSN, c.Coordinator.CommittedLSN);
    EXPECT_EQ(v.quiet.after.primary, c.Coordinator.PrimaryID);
    EXPECT_EQ(v.quiet.after.inFlight, static_cast<int>(c.Queue.size()));
    std::vector<std::string> attempts;
    for (const ExplorerStep& step : v.steps) {
      attempts.insert(attempts.end(), step.deliveries.begin(), step.deliveries.end());
    }
    attempts.insert(attempts.end(), v.quiet.deliveries.begin(), v.quiet.deliveries.end());
    ASSERT_EQ(attempts.size(), c.Deliveries.size());
    for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], distsim::DeliveryLine(c.Deliveries[i]));
    const bool stalled = seed == 1351;
    ASSERT_EQ(static_cast<bool>(walk.Err), stalled) << walk.Err.Message();
    EXPECT_EQ(v.quietFailed, stalled);
    EXPECT_EQ(v.failingStep, -1);
    if (stalled) {
      EXPECT_FALSE(v.quiet.deliveries.empty());
      EXPECT_EQ(v.error, "write lsn 1 uncommitted after the quiet period");
    }
    EXPECT_NE(ExplorerJson(v).find("\"quiet\":{\"detail\":"), std::string::npos);
  }
  // Without the check there is no quiet period to show.
  const RecordedWalk plain = seedWalk(1351, 60);
  EXPECT_FALSE(plain.View.quieted);
  EXPECT_EQ(ExplorerJson(plain.View).find("\"quiet\""), std::string::npos);
}

TEST(ExplorerViewRecorder, APassingWalkHasNoFailingStep) {
  const RecordedWalk walk = seedWalk(1, 60);
  ASSERT_FALSE(walk.Err) << walk.Err.Message();
  const ExplorerView& view = walk.View;
  EXPECT_EQ(view.steps.size(), 60u);
  EXPECT_EQ(view.failingStep, -1);
  EXPECT_EQ(view.error, "");
}

// Draws that are not the seed's: every step a write of block 1.
class WritesOnly final : public distsim::RandomDraws {
 public:
  int Intn(int) override { return 0; }
};

TEST(ExplorerViewRecorder, ShowsAWalkFromDrawsThatAreNotItsSeeds) {
  WritesOnly draws;
  const RecordedWalk walk = RecordExplorerWalk(1002, 5, draws);
  ASSERT_FALSE(walk.Err) << walk.Err.Message();
  ASSERT_EQ(walk.View.steps.size(), 5u);
  EXPECT_EQ(walk.View.steps.back().detail, "block=1 lsn=5");
  EXPECT_EQ(walk.View.steps.back().after.nodes.front().flushedLSN, 5u);
}

}  // namespace
}  // namespace runview
