/*
 * Checks that a simulator run can be written out as text and replayed from it, and that bad
 * schedules are refused. A run is prepared, started with Run, turned into a schedule by
 * ScheduleOf, formatted and parsed; a second run prepared from the result must then match the
 * first. Refusal has two stages: ParseScheduleLine rejects lines it cannot read, and CheckSchedule
 * rejects readable lines that contradict one another or the node list.
 */
#include "distsim/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace distsim {
namespace {

// Sends s through its text form, parsing line after line into a single schedule. The checks are
// EXPECTs, so a bad line is reported and the remaining ones are still parsed. With no '#' in a
// line, find returns npos and substr keeps all of it.
SimSchedule reparse(const SimSchedule& s) {
  SimSchedule out;
  for (const std::string& line : FormatSchedule(s)) {
    std::string text = line.substr(0, line.find('#'));
    EXPECT_TRUE(IsScheduleLine(text)) << line;
    base::Error err = ParseScheduleLine(text, out);
    EXPECT_FALSE(err) << err.Message();
  }
  return out;
}

// Folds a finished run into one string, so that a single ASSERT_EQ compares trace, errors, node
// states, commit point and event count. Call it after Run.
std::string fingerprint(const SimulatorRun& run) {
  std::string out = run.sim->TraceString() + "\n" + run.sim->ErrorString();
  for (const auto& [id, n] : run.cluster->Nodes) {
    out += base::Sprintf("\n%s running=%v epoch=%d received=%d flushed=%d", id, n.Running, n.Epoch,
                         n.Storage.ReceivedLSN, n.Storage.FlushedLSN);
  }
  out += base::Sprintf("\ncommitted=%d events=%d", run.cluster->Coordinator.CommittedLSN, run.sim->eventsRun);
  return out;
}

// A recorded run is the seed's run, and its schedule, written out and read
// back, replays to the same trace, verdict and cluster, and records itself.
TEST(ScheduleTest, RecordedSchedulesReplayExactly) {
  int failing = 0;
  for (const SimWorkload* w : SimWorkloads()) {
    for (const std::uint64_t jitter : {std::uint64_t{0}, std::uint64_t{8}}) {
      SimKnobs knobs = DefaultSimKnobs(*w);
      // Jitter 0 stands for the workload's own JitterMax, not for a run without jitter.
      if (jitter != 0) knobs.JitterMax = jitter;
      // Seeds 1351, 2126 and 2209 of commit-safety fail at jitter 8.
      std::vector<std::int64_t> seeds{1351, 2126, 2209};
      for (std::int64_t seed = 0; seed < 80; ++seed) seeds.push_back(seed);
      for (const std::int64_t seed : seeds) {
        SCOPED_TRACE(base::Sprintf("%s seed %d jitter %d", w->Name, seed, knobs.JitterMax));
        const SimulatorRun plain = RunSimWorkload(*w, seed, knobs);
        auto [recorded, err] = PrepareRecordedSimWorkload(*w, seed, knobs);
        ASSERT_FALSE(err) << err.Message();
        recorded.sim->Run();
        // Compared before the replay, so that a difference caused by recording is not mistaken for
        // one caused by the schedule.
        ASSERT_EQ(fingerprint(recorded), fingerprint(plain));
        failing += recorded.sim->Errors.empty() ? 0 : 1;

        const SimSchedule schedule = ScheduleOf(recorded);
        const SimSchedule parsed = reparse(schedule);
        ASSERT_EQ(parsed, schedule);
        auto [replayed, rerr] = PrepareScheduledSimWorkload(*w, parsed, knobs);
        ASSERT_FALSE(rerr) << rerr.Message();
        replayed.sim->Run();
        ASSERT_EQ(fingerprint(replayed), fingerprint(plain));
        ASSERT_EQ(ScheduleOf(replayed), schedule);
      }
    }
  }
  EXPECT_GT(failing, 0) << "no failing run among the seeds: the replay of a violation went untested";
}

// Deleting a write from a schedule keeps every other message's delays.
TEST(ScheduleTest, DeletingAWriteKeepsTheOthersDelays) {
  SimKnobs knobs = DefaultSimKnobs(SimWorkload::CommitSafety);
  knobs.JitterMax = 8;
  auto [run, err] = PrepareRecordedSimWorkload(SimWorkload::CommitSafety, 7, knobs);
  ASSERT_FALSE(err);
  run.sim->Run();
  SimSchedule s = ScheduleOf(run);
  ASSERT_GE(s.Writes(), 3);
  // A copy, since erase_if moves elements within s.Inputs while the lambda still compares against
  // this label.
  const std::string gone = s.Inputs[0].Label;
  std::erase_if(s.Inputs, [&](const ScheduledInput& in) { return in.Label == gone; });
  // The write's messages must go with it: CheckSchedule reports a message whose write is absent,
  // as in the "no write named w2" case below.
  std::erase_if(s.Messages, [&](const ScheduledMessage& m) { return m.Write == gone; });
  auto [edited, eerr] = PrepareScheduledSimWorkload(SimWorkload::CommitSafety, s, knobs);
  ASSERT_FALSE(eerr);
  edited.sim->Run();
  const SimSchedule after = ScheduleOf(edited);
  // Every message of the edited run that the schedule listed kept its
  // delays (a message may now not be sent at all, if a crash overtook it).
  int kept = 0;
  for (const ScheduledMessage& m : after.Messages) {
    for (const ScheduledMessage& want : s.Messages) {
      if (want.Kind != m.Kind || want.Write != m.Write || want.From != m.From || want.To != m.To) continue;
      // Compares delays, not arrival times, so a message may be sent at another time: 4 to 9 and 6
      // to 11 are both a delay of 5. Arrives can be empty, so both sides are tested before being
      // dereferenced.
      if (m.Arrives && want.Arrives && m.Kind != ScheduledKind::Ack) {
        EXPECT_EQ(*m.Arrives - m.Sent, *want.Arrives - want.Sent) << m.Write;
        ++kept;
      }
      break;
    }
  }
  // Without a single compared message the loop above would pass while checking nothing.
  EXPECT_GT(kept, 0);
}

TEST(ScheduleTest, ImpossibleSchedulesAreRefused) {
  const std::vector<std::string> nodes{"p", "r1", "r2"};
  struct Case {
    std::vector<std::string> lines;
    std::string want;  // the error, or "" when the schedule is fine
  };
  // The bounds are strict: after a write at 3, a ship may leave at 4 at the earliest and must
  // arrive later than it is sent. A barrier may leave at 6 at the earliest, in line with
  // executeWriteStart, which sends it at now + jitter() + 2: 3 + 1 + 2 for a draw of 1.
  const Case cases[] = {
      {{"write w1 at 3 on p block 2", "ship w1 p->r1 sent 4 arrives 9"}, ""},
      {{"write w1 at 3 on p block 2", "ship w1 p->r1 sent 4 arrives 4"},
       "ship w1 p->r1 arrives at 4, no later than it is sent at 4"},
      {{"write w1 at 3 on p block 2", "ship w1 p->r1 sent 6 arrives 5"},
       "ship w1 p->r1 arrives at 5, no later than it is sent at 6"},
      {{"write w1 at 3 on p block 2", "ship w1 p->r1 sent 3 arrives 5"},
       "ship w1 p->r1 is sent at 3, but its write starts at 3"},
      {{"write w1 at 3 on p block 2", "barrier w1 p->r1 sent 5 arrives 6"},
       "barrier w1 p->r1 is sent at 5, but its write starts at 3 (a barrier leaves 3 or more after it)"},
      {{"write w1 at 3 on p block 2", "ship w1 p->r9 sent 4 arrives 5"}, "ship w1 p->r9: unknown node r9"},
      {{"crash r7 at 3"}, "crash r7 at 3: unknown node r7"},
      {{"ship w2 p->r1 sent 4 arrives 5"}, "ship w2 p->r1: no write named w2"},
      {{"write w1 at 3 on p block 2", "write w1 at 4 on p block 1"}, "write w1 at 4 on p block 1: a second write named w1"},
      // Lines that match nothing a run could do are refused, not ignored.
      {{"write w1 at 3 on p block 2", "ack w1 p->r1 sent 6 arrives 7"},
       "ack w1 p->r1: r1 is never the primary, so no acknowledgement goes to it"},
      {{"write w1 at 3 on p block 2", "promote r1 at 5", "ack w1 r2->r1 sent 6 arrives 7"}, ""},
      {{"write w1 at 3 on p block 2", "ship w1 p->r1 sent 4 arrives 5", "ship w1 p->r1 sent 4 arrives 6"},
       "ship w1 p->r1 sent 4: listed twice"},
      {{"write w1 at 3 on p block 2", "ship w1 p->r1 sent 4 arrives 5", "ship w1 p->r1 sent 8 arrives 9"}, ""},
      {{"grants mu: A"}, "grants mu: no lock request names mu"},
      {{"lock-acquire mu A at 1 on p", "grants mu: A, B"}, "grants mu: thread B never requests mu"},
  };
  for (const Case& c : cases) {
    SimSchedule s;
    // Parsing has to succeed here, so that the error under test comes from CheckSchedule; even a
    // second write named w1 gets past the parser.
    for (const std::string& line : c.lines) ASSERT_FALSE(ParseScheduleLine(line, s)) << line;
    base::Error err = CheckSchedule(s, nodes);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(ScheduleTest, MalformedLinesAreRefused) {
  // The time in the last line is above 2^64 - 1, about 1.8e19, so it fits no 64-bit integer.
  for (const std::string line : {"write w1 at x on p block 2", "write w1 at 3 block 2", "ship w1 p-r1 sent 4",
                                 "ship w1 p->r1 sent 4 arrives", "order at 3 a, b", "order at 3:", "crash at 3",
                                 "link-down p at 3", "grants: A", "frobnicate p at 3", "write w1 at 99999999999999999999 on p block 1"}) {
    SimSchedule s;
    EXPECT_TRUE(ParseScheduleLine(line, s)) << line;
  }
  SimSchedule s;
  // Unlike a repeated write name, a repeated order time is refused while parsing, against what s
  // already holds.
  ASSERT_FALSE(ParseScheduleLine("order at 5: a", s));
  EXPECT_TRUE(ParseScheduleLine("order at 5: b", s)) << "two order lines of one time";
}

}  // namespace
}  // namespace distsim
