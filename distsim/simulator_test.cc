// Tests of the event simulator: the order in which events run (time, then a
// random draw among ties), the stop conditions, what each event kind does and
// notes, the named locks, the invariant messages and the scheduling draws.
// Most runs set jitterMax to 1 so every delay is 1 and the timeline is fixed;
// where the outcome depends on the generator the test runs many seeds and
// checks what must hold in each of them.
#include "distsim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace distsim {
namespace {

// Only the block is filled in. The LSN and value stay unset because executeWriteStart assigns both
// when the event runs: it takes the next LSN and uses that same number as the value.
EventPayload writePayload(std::uint64_t block) {
  EventPayload p;
  p.Write.Block = block;
  return p;
}

// The notes of the trace, in order.
std::vector<std::string> notes(const Simulator& sim) {
  std::vector<std::string> out;
  // Events that end silently (fenced, ignored) leave no trace entry, so the length of this list
  // counts noted events, which can be fewer than sim.eventsRun.
  for (const TraceEntry& entry : sim.trace) out.push_back(entry.Note);
  return out;
}

// Whether the generator of sim is where a fresh generator of seed is after
// `draws` Int63 draws: a way to see that an operation drew nothing (or
// exactly what it should).
bool rngAt(Simulator& sim, std::int64_t seed, int draws) {
  base::Rand fresh(seed);
  for (int i = 0; i < draws; ++i) fresh.Int63();
  // Comparing takes one more draw from sim.rng itself, so a call moves the simulator's generator
  // on by one. Call it last on a given simulator, or Reset before relying on the generator again.
  return sim.rng.Int63() == fresh.Int63();
}

// A quorum cluster ("sync_quorum", p, r1, r2) and a simulator over it.
class SimTest : public ::testing::Test {
 public:
  // The seed is fixed at 1 here, so a test that doesn't call Reset sees the same draws on each
  // run. Tests that depend on the generator's choices call Reset with their own seeds.
  explicit SimTest(CommitMode mode = CommitMode::SyncQuorum, std::vector<std::string> replicas = {"r1", "r2"})
      : cluster(NewCluster(mode, "p", replicas)), sim(*cluster, 1) {}

  // A fresh simulator over a fresh cluster of the same shape, seeded with seed.
  void Reset(std::int64_t seed, CommitMode mode = CommitMode::SyncQuorum,
             std::vector<std::string> replicas = {"r1", "r2"}) {
    // The cluster is replaced first because the new simulator is built over it. Until the next
    // line runs, sim still refers to the cluster just destroyed, so nothing may use it in between.
    // Settings made on the old simulator, such as jitterMax or FaultRate, are gone after a Reset
    // and must be set again.
    cluster = NewCluster(mode, "p", replicas);
    sim = Simulator(*cluster, seed);
  }

  // Gives the primary and the reference one write, committed on p and r1.
  void CommitDirectly(Write w) {
    // Builds by hand the state a finished replication would leave, without running events. r1
    // counts as durable only in the pending entry; its own storage stays empty. CommittedLSN and
    // nextLSN are simply set to w.LSN, so calls must come in ascending order from LSN 1, and a
    // write started later takes w.LSN + 1.
    cluster->Nodes.at("p").Storage.AppendWrite(w);
    cluster->Nodes.at("p").Storage.AdvanceFlush(w.LSN);
    cluster->Reference.Apply(w);
    PendingCommit pending;
    pending.Write = w;
    // Two of the three copies are what sync_quorum needs here, so removing r1 alone is enough to
    // break the commit rule in the invariant tests below.
    pending.DurableOn = {{"p", true}, {"r1", true}};
    pending.Committed = true;
    cluster->Pending[w.LSN] = pending;
    cluster->nextLSN = w.LSN;
    cluster->Coordinator.CommittedLSN = w.LSN;
  }

  // Declared before sim on purpose: members are built in declaration order, and the constructor
  // passes *cluster to sim. Destruction runs the other way, so the simulator goes before the
  // cluster it refers to.
  std::unique_ptr<Cluster> cluster;
  Simulator sim;
};

// ---------------------------------------------------------------------------
// Queueing, jitter and the logs

TEST_F(SimTest, EnqueueHandsOutIDsFromOneOverwritingTheCallers) {
  Event e;
  // The caller's 77 must not survive: this event becomes ID 1 and the one queued at time 3 becomes
  // ID 2. The heap orders by time, so ID 2 comes out first although it was queued second.
  e.ID = 77;
  e.Time = 9;
  sim.Enqueue(e);
  sim.EnqueueAt(3, EvFlusherTick, "p", {});
  // nextID holds the last ID handed out, not the next free one: two events queued, value 2. Later
  // tests use it to count how many events were ever queued.
  EXPECT_EQ(sim.nextID, 2u);
  ASSERT_EQ(sim.queue.Len(), 2);
  EXPECT_EQ(sim.queue.Top().ID, 2u);  // time 3 first
  EXPECT_EQ(sim.queue.Top().Time, 3u);
  EXPECT_EQ(sim.queue.HeapPop().ID, 2u);
  EXPECT_EQ(sim.queue.HeapPop().ID, 1u);
}

TEST_F(SimTest, JitterRange) {
  // With 0 or 1 there is nothing to choose, so the delay is 1 and the generator must stay
  // untouched. Tests that set jitterMax to 1 rely on this for a fixed timeline; the only draws
  // left are those among events at the same time.
  for (std::uint64_t max : {0u, 1u}) {
    SCOPED_TRACE(max);
    Reset(5);
    sim.jitterMax = max;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sim.jitter(), 1u);
    EXPECT_TRUE(rngAt(sim, 5, 0)) << "jitter drew with jitterMax < 2";
  }
  Reset(5);
  sim.jitterMax = 8;
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 500; ++i) seen.insert(sim.jitter());
  // A delay is 1 plus a draw below jitterMax, so with 8 both ends, 1 and 8, must turn up and 0
  // must not. A delay of 0 would let a message arrive in the time unit it was sent.
  EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(SimTest, ErrorAndTraceStrings) {
  EXPECT_EQ(sim.ErrorString(), "");
  EXPECT_EQ(sim.TraceString(), "");
  Event e;
  e.Time = 4;
  e.Kind = EvBarrierAck;
  e.NodeID = "p";
  sim.addError(e, "first");
  sim.addError(e, "second");
  // Errors are joined by a newline with none after the last, while each trace line below ends in
  // its own newline. Code that concatenates the two has to allow for that difference.
  EXPECT_EQ(sim.ErrorString(), "t=4 after BarrierAck on p: first\nt=4 after BarrierAck on p: second");
  sim.record(e, "one");
  // 15 is one past the last kind that execute handles, so it has no name and prints as its number.
  // The empty node ID leaves nothing between "on" and the colon.
  e.Kind = static_cast<EventKind>(15);
  e.NodeID = "";
  sim.record(e, "two");
  EXPECT_EQ(sim.TraceString(), "[t=4] BarrierAck on p: one\n[t=4] Event(15) on : two\n");
  // The range is half open: Lines(1, 2) is the single record at index 1.
  EXPECT_EQ(sim.trace.Lines(1, 2), "[t=4] Event(15) on : two\n");
  // Iteration gives each line's parts as values: time, event and note.
  const std::vector<TraceEntry> entries(sim.trace.begin(), sim.trace.end());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Time, 4u);
  EXPECT_EQ(entries[0].Event.Kind, EvBarrierAck);
  EXPECT_EQ(entries[0].Event.NodeID, "p");
  EXPECT_EQ(entries[0].Note, "one");
  EXPECT_EQ(entries[1].Event.Kind, static_cast<EventKind>(15));
  EXPECT_EQ(entries[1].Event.NodeID, "");
  EXPECT_EQ(entries[1].Note, "two");
}

// Numbered lines are the plain lines led by each record's index, right-
// aligned to the widest index of the whole trace, whatever range is asked.
TEST_F(SimTest, NumberedTraceLinesAreThePlainLinesLedByTheirIndex) {
  EXPECT_EQ(sim.trace.NumberedLines(0, 0), "");
  Event e;
  e.Kind = EvBarrierAck;
  e.NodeID = "p";
  // Eleven records are the fewest that reach a two-digit index (10), which is what makes the
  // padding of the one-digit indexes visible.
  for (int i = 0; i < 11; ++i) {
    e.Time = static_cast<std::uint64_t>(i);
    sim.record(e, "n" + std::to_string(i));
  }
  EXPECT_EQ(sim.trace.NumberedLines(8, 11),
            " #8 [t=8] BarrierAck on p: n8\n #9 [t=9] BarrierAck on p: n9\n#10 [t=10] BarrierAck on p: n10\n");
  // Only the number is added: the plain line follows it unchanged.
  for (std::size_t i = 0; i < sim.trace.size(); ++i) {
    // Asking for one line must still pad to the whole trace's width: with eleven records, index 3
    // alone gives " #3 ", not "#3 ".
    const std::string numbered = sim.trace.NumberedLines(i, i + 1);
    EXPECT_EQ(numbered.substr(numbered.find('[')), sim.trace.Lines(i, i + 1));
    EXPECT_EQ(numbered.substr(0, numbered.find('[')), (i < 10 ? " #" : "#") + std::to_string(i) + " ");
  }
}

// ---------------------------------------------------------------------------
// The loop

TEST_F(SimTest, TiesRunInAnOrderThatVariesWithTheSeed) {
  std::set<std::string> firsts;
  for (std::int64_t seed = 0; seed < 40; ++seed) {
    Reset(seed);
    // a, b and c are not nodes of the cluster. That does not matter to a link event, which works
    // from the two names in its payload and leaves a note even when the event's own node is
    // unknown, so three events give three trace entries.
    for (const char* node : {"a", "b", "c"}) sim.EnqueueAt(2, EvLinkUp, node, LinkPayload(node, "z"));
    ASSERT_TRUE(sim.Step());
    // The two others wait for the next step under their own IDs.
    ASSERT_EQ(sim.queue.Len(), 2);
    std::set<std::uint64_t> ids;
    for (const Event& e : sim.queue.Events()) ids.insert(e.ID);
    std::set<std::uint64_t> want = {1, 2, 3};
    // The event that ran is the one the trace recorded first; taking its ID out of {1, 2, 3}
    // leaves what must still be queued. A tie put back under a fresh ID would show up here.
    want.erase(sim.trace[0].Event.ID);
    EXPECT_EQ(ids, want);
    sim.Run();
    ASSERT_EQ(sim.trace.size(), 3u);
    firsts.insert(sim.trace[0].Event.NodeID);
  }
  // Over 40 seeds each of the three must come first at least once, so the choice is not biased
  // towards queue order.
  EXPECT_EQ(firsts, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(SimTest, DifferentTimesNeverReorder) {
  for (std::int64_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    Reset(seed);
    // Queued in reverse, with ties in between.
    for (std::uint64_t t = 10; t >= 1; --t) {
      sim.EnqueueAt(t, EvFlusherTick, "p", {});
      sim.EnqueueAt(t, EvFlusherTick, "r1", {});
    }
    sim.Run();
    ASSERT_EQ(sim.trace.size(), 20u);
    // Each time has two events, so the pair at indexes 2k and 2k + 1 ran at time k + 1: indexes 0
    // and 1 at time 1, indexes 18 and 19 at time 10. Which node of a pair ran first is left open.
    for (std::size_t i = 0; i < sim.trace.size(); ++i) EXPECT_EQ(sim.trace[i].Time, i / 2 + 1);
    EXPECT_EQ(cluster->Now, 10u);
  }
}

// The draw among ties is made only when there is a tie. An extra draw here would shift the delays
// and faults that follow for a given seed, and so change the traces of existing seeds. A flusher
// tick draws nothing itself, so the generator must still be at its start.
TEST_F(SimTest, SingleEarliestEventDrawsNothing) {
  Reset(11);
  sim.EnqueueAt(1, EvFlusherTick, "p", {});
  sim.EnqueueAt(2, EvFlusherTick, "r1", {});
  ASSERT_TRUE(sim.Step());
  EXPECT_TRUE(rngAt(sim, 11, 0));
}

TEST_F(SimTest, EmptyQueueStepChangesNothing) {
  // A clock value other than 0 shows that Step leaves Now alone when there is nothing to run,
  // rather than resetting it.
  cluster->Now = 17;
  EXPECT_FALSE(sim.Step());
  EXPECT_EQ(sim.eventsRun, 0);
  EXPECT_EQ(cluster->Now, 17u);
  EXPECT_TRUE(sim.trace.empty());
}

// The default maxTime is 100000 and is inclusive. The later event is not dropped: it stays at the
// top of the queue, and each further Step refuses it again.
TEST_F(SimTest, EventAtMaxTimeRunsOneLaterDoesNot) {
  sim.EnqueueAt(100000, EvFlusherTick, "p", {});
  sim.EnqueueAt(100001, EvFlusherTick, "r1", {});
  sim.Run();
  ASSERT_EQ(sim.trace.size(), 1u);
  EXPECT_EQ(sim.trace[0].Time, 100000u);
  ASSERT_EQ(sim.queue.Len(), 1);
  EXPECT_EQ(sim.queue.Top().Time, 100001u);
  EXPECT_FALSE(sim.Step());
}

TEST_F(SimTest, MaxEventsBoundsTheRun) {
  sim.MaxEvents = 3;
  for (std::uint64_t t = 1; t <= 5; ++t) sim.EnqueueAt(t, EvFlusherTick, "p", {});
  sim.Run();
  EXPECT_EQ(sim.eventsRun, 3);
  EXPECT_EQ(sim.trace.size(), 3u);
  EXPECT_EQ(sim.queue.Len(), 2);
  // The limit is checked before an event is taken, so a refused Step neither counts as an event
  // nor shortens the queue.
  EXPECT_FALSE(sim.Step());
  EXPECT_EQ(sim.eventsRun, 3);
}

TEST_F(SimTest, RunStopsAtTheStepThatFindsAViolation) {
  // An empty thread name is the way to reach this violation through events alone: the acquire
  // marks the lock held and stores the empty holder, and the check after the same step reports it.
  // The tick at time 2 must then still be queued.
  sim.EnqueueAt(1, EvLockAcquire, "p", LockPayload("mu", ""));
  sim.EnqueueAt(2, EvFlusherTick, "p", {});
  sim.Run();
  EXPECT_EQ(sim.eventsRun, 1);
  EXPECT_EQ(sim.queue.Len(), 1);
  EXPECT_EQ(sim.ErrorString(), "t=1 after LockAcquire on p: lock mu held but no holder");
  // Stepping on runs one more event but keeps answering false.
  EXPECT_FALSE(sim.Step());
  EXPECT_EQ(sim.eventsRun, 2);
}

// The clock is set to the time of the event being run, without taking the later of the two. An
// event queued in the past therefore moves Now back, here from 50 to 3.
TEST_F(SimTest, ClockFollowsTheEventEvenBackwards) {
  cluster->Now = 50;
  sim.EnqueueAt(3, EvFlusherTick, "p", {});
  ASSERT_TRUE(sim.Step());
  EXPECT_EQ(cluster->Now, 3u);
}

TEST_F(SimTest, SameSeedSameTraceByteForByte) {
  auto runOnce = [](std::int64_t seed) {
    // Each run builds its own cluster, because a run changes nodes, links and pending writes;
    // sharing one would make the second run start from the first one's end.
    auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    Simulator s = NewSimulator(*c, seed);
    s.jitterMax = 5;
    s.FaultRate = 0.3;
    s.ScheduleWrites(20, 1, 25);
    for (int i = 0; i < 10; ++i) s.InjectRandomFault();
    s.ScheduleCrashAndPromote(18, "r1", 21);
    s.EnqueueAt(5, EvLockAcquire, "p", LockPayload("mu", "A"));
    // A and B ask for the lock at the same time, so who gets it depends on the tie draw. With the
    // jitter, the random faults and the writes, this brings several uses of the generator into the
    // comparison.
    s.EnqueueAt(5, EvLockAcquire, "r1", LockPayload("mu", "B"));
    s.EnqueueAt(6, EvLockRelease, "p", LockPayload("mu", "A"));
    s.Run();
    return s.TraceString() + "--\n" + s.ErrorString();
  };
  const std::string first = runOnce(3);
  EXPECT_EQ(first, runOnce(3));
  // Guards against a false pass: two runs that did almost nothing would also be equal.
  EXPECT_GT(first.size(), 1000u);
  EXPECT_NE(first, runOnce(4));
}

// ---------------------------------------------------------------------------
// Replication events

TEST_F(SimTest, WriteReplicatesAndCommitsWithTheFirstReplicaAck) {
  // Write at 1, ships at 2, deliveries at 3, barrier sends at 4 (delay 1 plus the fixed 2),
  // barrier deliveries at 5, fsyncs at 6, acks at 7. The extra 2 puts the barrier behind its entry
  // on this timeline, so no barrier has to wait.
  sim.jitterMax = 1;  // every delay is 1: a fixed timeline
  sim.EnqueueAt(1, EvWriteStart, "p", writePayload(7));
  // Run up to and including the first acknowledgement.
  while (sim.Step()) {
    if (sim.trace.back().Event.Kind == EvBarrierAck) break;
  }
  const TraceEntry& ack = sim.trace.back();
  ASSERT_EQ(ack.Event.Kind, EvBarrierAck);
  EXPECT_EQ(ack.Time, 7u);
  // durable=2 is the primary's own copy plus this first replica. Which replica that is depends on
  // the tie at time 7, so the name is taken from the event instead of being fixed.
  EXPECT_EQ(ack.Note, base::Sprintf("ack LSN=1 from %s, durable=2", ack.Event.Payload.FromNode));
  EXPECT_TRUE(cluster->Pending.at(1).Committed);
  EXPECT_EQ(cluster->Coordinator.CommittedLSN, 1u);

  sim.Run();
  EXPECT_TRUE(sim.Errors.empty()) << sim.ErrorString();
  // One write, two replicas: per replica ship, deliver, send, deliver, fsync, ack.
  const std::vector<std::string> got = notes(sim);
  EXPECT_EQ(got.front(), "write block=7 LSN=1");
  for (const std::string r : {"r1", "r2"}) {
    SCOPED_TRACE(r);
    for (const std::string& want : {
             base::Sprintf("ship LSN=1 to %s, deliver@3", r),
             base::Sprintf("deliver LSN=1 on %s, receivedLSN=1", r),
             base::Sprintf("barrier LSN=1 to %s", r),
             base::Sprintf("fsync LSN=1 on %s, flushedLSN=1", r),
         }) {
      EXPECT_EQ(std::count(got.begin(), got.end(), want), 1) << want;
    }
  }
  // This note does not name the replica, so it is counted once for both instead of inside the
  // loop.
  EXPECT_EQ(std::count(got.begin(), got.end(), "barrier deliver LSN=1, fsync scheduled"), 2);
  EXPECT_EQ(got.size(), 13u);
  // The fields are LSN, block and value. The value is 1 because a write's value is its LSN.
  EXPECT_EQ(cluster->Reference.writes, (std::vector<Write>{{1, 7, 1}}));
  EXPECT_EQ(cluster->Nodes.at("r2").Storage.FlushedLSN, 1u);
  EXPECT_EQ(cluster->Pending.at(1).DurableOn, (std::map<std::string, bool>{{"p", true}, {"r1", true}, {"r2", true}}));
}

TEST_F(SimTest, WriteStartFollowUpsAreDrawnShipsFirst) {
  // With jitterMax 3, the two ship delays are drawn before the two barrier
  // delays; replay the draws to see the times.
  Reset(21);
  sim.EnqueueAt(10, EvWriteStart, "p", writePayload(1));
  ASSERT_TRUE(sim.Step());
  base::Rand replay(21);
  std::vector<std::uint64_t> want;
  // Entries 0 and 1 are the ships, at 11 to 13; entries 2 and 3 are the barriers with their fixed
  // 2 on top, at 13 to 15. The write is alone in the queue, so no tie draw comes before these
  // four.
  for (int i = 0; i < 4; ++i) want.push_back(10 + 1 + static_cast<std::uint64_t>(replay.Int63n(3)) + (i >= 2 ? 2 : 0));
  std::map<std::uint64_t, std::uint64_t> timeOfID;
  for (const Event& e : sim.queue.Events()) timeOfID[e.ID] = e.Time;
  ASSERT_EQ(timeOfID.size(), 4u);
  // The write itself is ID 1, so the ships are 2 and 3 and the barriers 4 and 5. Looking times up
  // by ID avoids depending on the heap's internal order. Changing the order of the two loops in
  // shipTo would break this test and the replay of existing seeds.
  EXPECT_EQ((std::vector<std::uint64_t>{timeOfID[2], timeOfID[3], timeOfID[4], timeOfID[5]}), want);
}

TEST_F(SimTest, WriteStartCommitsAtOnceWhenThePrimaryAloneSuffices) {
  Reset(1, CommitMode::BestEffort);
  sim.EnqueueAt(1, EvWriteStart, "p", writePayload(2));
  ASSERT_TRUE(sim.Step());
  // executeWriteStart refreshes the commits right after recording the primary's own copy. In
  // best-effort mode that copy is enough, so the commit happens in the same step, with the ships
  // still queued.
  EXPECT_EQ(cluster->Coordinator.CommittedLSN, 1u);
}

TEST_F(SimTest, WriteStartWithoutAValidPrimaryIsLost) {
  const struct {
    const char* name;
    void (*breakPrimary)(Cluster&);
  } cases[] = {
      {"primary down", [](Cluster& c) { c.Nodes.at("p").Running = false; }},
      {"primary at old epoch", [](Cluster& c) { c.Coordinator.Epoch = 2; }},
      {"primary missing", [](Cluster& c) { c.Coordinator.PrimaryID = "ghost"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(1);
    c.breakPrimary(*cluster);
    sim.EnqueueAt(1, EvWriteStart, "p", writePayload(2));
    sim.Run();
    EXPECT_EQ(notes(sim), std::vector<std::string>{"write rejected: no valid primary"});
    // All three cases stop at the same guard, before the LSN counter is raised. A rejected write
    // therefore uses up no LSN and leaves no gap that would hold back the committed prefix.
    EXPECT_EQ(cluster->nextLSN, 0u);
    EXPECT_TRUE(cluster->Pending.empty());
    EXPECT_EQ(sim.nextID, 1u);  // nothing queued
  }
}

TEST_F(SimTest, BarrierPollsUntilItsEntryArrives) {
  for (std::int64_t seed = 0; seed < 10; ++seed) {
    SCOPED_TRACE(seed);
    Reset(seed);
    sim.jitterMax = 1;
    EventPayload barrier;
    barrier.TargetLSN = 1;
    barrier.FromNode = "p";
    // No write was started, so the cluster has no pending entry for LSN 1; the barrier and its
    // entry are queued by hand as if p had sent them. The retry due at 3 ties with the entry, and
    // the seed decides which runs first.
    sim.EnqueueAt(1, EvBarrierDeliver, "r1", barrier);
    EventPayload entry;
    entry.Write = Write{1, 4, 1};
    entry.FromNode = "p";
    sim.EnqueueAt(3, EvShipDeliver, "r1", entry);
    sim.Run();
    ASSERT_TRUE(sim.Errors.empty()) << sim.ErrorString();

    // Waiting notes at 1, 2 and, when the retry beat the entry at 3, at 3;
    // then the delivery and the fsync one unit later.
    std::uint64_t lastID = 0;
    std::uint64_t t = 1;
    std::size_t i = 0;
    for (; i < sim.trace.size() && sim.trace[i].Note != "barrier deliver LSN=1, fsync scheduled"; ++i) {
      const TraceEntry& entryTrace = sim.trace[i];
      if (entryTrace.Event.Kind == EvShipDeliver) {
        EXPECT_EQ(entryTrace.Note, "deliver LSN=1 on r1, receivedLSN=1");
        // The entry's arrival is not a wait, so it must not advance t, the time expected for the
        // next waiting note.
        continue;
      }
      EXPECT_EQ(entryTrace.Time, t++);
      EXPECT_EQ(entryTrace.Note, "barrier LSN=1 waiting (received=0)");
      EXPECT_GT(entryTrace.Event.ID, lastID);  // each retry is a new event
      lastID = entryTrace.Event.ID;
    }
    ASSERT_LT(i + 1, sim.trace.size());
    // If the entry wins the tie at 3, the waits were at 1 and 2 and the barrier goes through at 3.
    // If the retry wins, it waits once more and goes through at 4.
    EXPECT_TRUE(t == 3 || t == 4) << t;
    EXPECT_EQ(sim.trace[i].Time, t);
    EXPECT_EQ(sim.trace[i + 1].Time, t + 1);
    EXPECT_EQ(sim.trace[i + 1].Note, "fsync LSN=1 on r1, flushedLSN=1");
    // The acknowledgement for an LSN the cluster never had is ignored.
    EXPECT_EQ(sim.trace.size(), i + 2);
    // The i entries before the delivery, then the delivery, the fsync and the silent ack. With the
    // entry first, i is 3 and six events ran, five of them noted.
    EXPECT_EQ(sim.eventsRun, static_cast<int>(i) + 3);
  }
}

TEST_F(SimTest, MessagesToDownOrStaleReceiversAreLostSilently) {
  EventPayload entry;
  entry.Write = Write{1, 4, 1};
  entry.FromNode = "p";
  EventPayload barrier;
  barrier.TargetLSN = 1;
  barrier.FromNode = "p";
  // One payload serves both sending kinds: the ship reads the write's LSN from it, the barrier
  // reads TargetLSN.
  EventPayload send;
  send.ToNode = "r1";
  send.Write = Write{1, 4, 1};
  send.TargetLSN = 1;
  const struct {
    const char* name;
    void (*setUp)(Cluster&);
    EventKind kind;
    const char* node;
    EventPayload payload;
  } cases[] = {
      {"ship delivery to a down node", [](Cluster& c) { c.Nodes.at("r1").Running = false; }, EvShipDeliver, "r1",
       entry},
      {"ship delivery to a stale node", [](Cluster& c) { c.Nodes.at("r1").Epoch = 0; }, EvShipDeliver, "r1", entry},
      {"ship delivery to a missing node", [](Cluster&) {}, EvShipDeliver, "ghost", entry},
      {"barrier to a stale node", [](Cluster& c) { c.Nodes.at("r1").Epoch = 0; }, EvBarrierDeliver, "r1", barrier},
      {"barrier over a cut link", [](Cluster& c) { c.Disconnect("p", "r1"); }, EvBarrierDeliver, "r1", barrier},
      {"fsync on a down node", [](Cluster& c) { c.Nodes.at("r1").Running = false; }, EvBarrierFsync, "r1", barrier},
      {"ship from a down node", [](Cluster& c) { c.Nodes.at("p").Running = false; }, EvShipEntry, "p", send},
      {"barrier from a down node", [](Cluster& c) { c.Nodes.at("p").Running = false; }, EvBarrierSend, "p", send},
      {"flusher tick of a down node", [](Cluster& c) { c.Nodes.at("r1").Running = false; }, EvFlusherTick, "r1", {}},
      {"crash of a missing node", [](Cluster&) {}, EvNodeCrash, "ghost", {}},
      {"restart of a missing node", [](Cluster&) {}, EvNodeRestart, "ghost", {}},
      {"kind past the last", [](Cluster&) {}, static_cast<EventKind>(15), "p", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(1);
    c.setUp(*cluster);
    sim.EnqueueAt(1, c.kind, c.node, c.payload);
    sim.Run();
    EXPECT_TRUE(sim.trace.empty()) << sim.TraceString();
    // An empty queue after one event shows that a lost message has no follow-up. This matters most
    // for the barrier over a cut link: it must be given up, not polled again as a barrier waiting
    // for its entry is. An entry shipped over a cut link does leave a note, so that case has a
    // test of its own below.
    EXPECT_EQ(sim.queue.Len(), 0);
    EXPECT_EQ(sim.eventsRun, 1);
    EXPECT_EQ(cluster->Nodes.at("r1").Storage.ReceivedLSN, 0u);
  }
}

TEST_F(SimTest, CutLinkDropsEntriesAndSyncAllNeverCommits) {
  Reset(3, CommitMode::SyncAll, {"r1"});
  // The cut is at time 0 and the writes fall within 1 to 3, so no message can get through before
  // it. With r1 as the sole replica, sync_all lacks its copy for good and the committed LSN stays
  // 0.
  sim.EnqueueAt(0, EvLinkDown, "p", LinkPayload("p", "r1"));
  sim.ScheduleWrites(3, 1, 3);
  sim.Run();
  EXPECT_TRUE(sim.Errors.empty()) << sim.ErrorString();
  EXPECT_EQ(cluster->Coordinator.CommittedLSN, 0u);
  const std::vector<std::string> got = notes(sim);
  EXPECT_EQ(got.front(), "LINK DOWN p <-> r1");
  for (const char* lsn : {"1", "2", "3"}) {
    EXPECT_EQ(std::count(got.begin(), got.end(), base::Sprintf("drop LSN=%s to r1 (link down)", lsn)), 1);
  }
  // A barrier that reaches a cut link is fenced silently, so its kind must not appear in the
  // trace; one that did would have passed the link check.
  for (const TraceEntry& e : sim.trace) EXPECT_NE(e.Event.Kind, EvBarrierDeliver) << e.Note;
}

TEST_F(SimTest, LinkEventsChangeBothDirections) {
  sim.EnqueueAt(1, EvLinkDown, "p", LinkPayload("p", "r1"));
  ASSERT_TRUE(sim.Step());
  // Disconnecting removes the entry instead of storing false, hence the test with contains. The
  // link to r2 must be untouched.
  EXPECT_FALSE(cluster->Links["p"].contains("r1"));
  EXPECT_FALSE(cluster->Links["r1"].contains("p"));
  EXPECT_TRUE(cluster->Links["p"]["r2"]);
  // The ends are given the other way round from the cut. Both directions are changed either way,
  // and the note keeps the order of the payload.
  sim.EnqueueAt(2, EvLinkUp, "p", LinkPayload("r1", "p"));
  ASSERT_TRUE(sim.Step());
  EXPECT_TRUE(cluster->Links["p"]["r1"]);
  EXPECT_TRUE(cluster->Links["r1"]["p"]);
  EXPECT_EQ(notes(sim), (std::vector<std::string>{"LINK DOWN p <-> r1", "LINK UP r1 <-> p"}));
}

TEST_F(SimTest, CrashRemovesExactlyTheNodesQueuedEvents) {
  sim.EnqueueAt(1, EvNodeCrash, "r1", {});
  sim.EnqueueAt(4, EvShipDeliver, "r1", {});
  sim.EnqueueAt(4, EvShipDeliver, "r2", {});
  sim.EnqueueAt(6, EvBarrierAck, "p", {});
  sim.EnqueueAt(3, EvFlusherTick, "r1", {});
  sim.EnqueueAt(9, EvPromote, "", {});
  sim.EnqueueAt(2, EvWriteStart, "r1", {});
  // r10 begins with r1's name: the crash must compare whole names, not prefixes.
  sim.EnqueueAt(2, EvLockAcquire, "r10", {});
  ASSERT_TRUE(sim.Step());
  EXPECT_EQ(notes(sim), std::vector<std::string>{"CRASH r1"});
  EXPECT_FALSE(cluster->Nodes.at("r1").Running);

  std::map<std::uint64_t, std::string> left;
  for (const Event& e : sim.queue.Events()) left[e.ID] = e.NodeID;
  // Events 2, 5 and 7 are gone. The write start goes too, although a write is served by whoever is
  // primary when it runs: what counts is the node an event is queued under. The promotion has no
  // node and stays.
  EXPECT_EQ(left, (std::map<std::uint64_t, std::string>{{3, "r2"}, {4, "p"}, {6, ""}, {8, "r10"}}));
  // The kept events still pop in order.
  std::vector<std::uint64_t> order;
  while (sim.queue.Len() > 0) order.push_back(sim.queue.HeapPop().ID);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{8, 3, 4, 6}));
}

TEST_F(SimTest, CrashedPrimaryDropsLaterAcksAndLosesItsScheduledWrites) {
  sim.jitterMax = 1;
  sim.EnqueueAt(1, EvWriteStart, "p", writePayload(3));
  sim.EnqueueAt(5, EvNodeCrash, "p", {});  // after the barrier sends, before the acks
  sim.EnqueueAt(6, EvBarrierAck, "p", {});  // queued under p: removed by the crash
  sim.EnqueueAt(30, EvWriteStart, "p", writePayload(4));  // never happens
  EventPayload promote;
  promote.PromoteID = "r1";
  sim.EnqueueAt(20, EvPromote, "", promote);
  sim.Run();
  EXPECT_TRUE(sim.Errors.empty()) << sim.ErrorString();

  std::vector<std::string> acks;
  for (const TraceEntry& e : sim.trace) {
    if (e.Event.Kind == EvBarrierAck) {
      // The barrier deliveries and fsyncs are queued under the replicas, so the crash leaves them
      // alone. They queue the acks for p only at time 6, after the crash has cleared p's events;
      // these acks therefore do run, at 7, and meet the fence.
      EXPECT_EQ(e.Time, 7u);
      acks.push_back(e.Note);
    }
  }
  std::sort(acks.begin(), acks.end());
  EXPECT_EQ(acks, (std::vector<std::string>{"ack LSN=1 from r1 DROPPED (node down or stale epoch)",
                                            "ack LSN=1 from r2 DROPPED (node down or stale epoch)"}));
  EXPECT_EQ(notes(sim).back(), "PROMOTE r1 epoch=2");
  EXPECT_EQ(cluster->nextLSN, 1u);
  EXPECT_EQ(cluster->Coordinator.CommittedLSN, 0u);
  // Both replicas have flushed LSN 1, but their acks were dropped, so the pending entry still
  // knows only p's copy and the write stays uncommitted.
  EXPECT_EQ(cluster->Pending.at(1).DurableOn, (std::map<std::string, bool>{{"p", true}}));
}

TEST_F(SimTest, AckAtAStalePrimaryIsDropped) {
  cluster->Nodes.at("p").Epoch = 0;
  EventPayload ack;
  // LSN 4 was never written. The fence is checked before the pending entry is looked up, so the
  // ack is noted as dropped; at a valid primary the same ack would be ignored without a note.
  ack.TargetLSN = 4;
  ack.FromNode = "r2";
  sim.EnqueueAt(1, EvBarrierAck, "p", ack);
  sim.Run();
  EXPECT_EQ(notes(sim), std::vector<std::string>{"ack LSN=4 from r2 DROPPED (node down or stale epoch)"});
}

TEST_F(SimTest, RestartFlusherAndPromotionNotes) {
  cluster->Nodes.at("r2").Running = false;
  cluster->Nodes.at("p").Storage.AppendWrite(Write{1, 1, 1});
  cluster->Nodes.at("p").Storage.AdvanceFlush(1);
  EventPayload promoteDown;
  promoteDown.PromoteID = "r2";
  EventPayload promoteUp;
  promoteUp.PromoteID = "r1";
  sim.EnqueueAt(1, EvPromote, "", promoteDown);
  sim.EnqueueAt(2, EvPromote, "", promoteUp);
  sim.EnqueueAt(3, EvNodeRestart, "r2", {});
  // A tick asks only whether the node runs, not whether it is primary or at the current epoch, so
  // p still advances its checkpoint to its flushed LSN 1 after r1 has taken over. The refused
  // promotion before it must not use up an epoch: the next one gets 2.
  sim.EnqueueAt(4, EvFlusherTick, "p", {});
  sim.Run();
  EXPECT_TRUE(sim.Errors.empty()) << sim.ErrorString();
  EXPECT_EQ(notes(sim), (std::vector<std::string>{
                            "promote r2 FAILED: distsim: cannot promote missing/down node r2",
                            "PROMOTE r1 epoch=2",
                            "RESTART r2 epoch=2",
                            "flusher tick p checkpoint=1",
                        }));
  EXPECT_EQ(cluster->Nodes.at("p").Storage.CheckpointLSN, 1u);
}

// ---------------------------------------------------------------------------
// Locks

TEST_F(SimTest, LockHandOverAfterARefusedRelease) {
  std::set<std::string> winners;
  for (std::int64_t seed = 0; seed < 30; ++seed) {
    SCOPED_TRACE(seed);
    Reset(seed);
    sim.EnqueueAt(5, EvLockAcquire, "p", LockPayload("shipMu", "writer-1"));
    sim.EnqueueAt(5, EvLockAcquire, "p", LockPayload("shipMu", "writer-2"));
    // The two releases are fixed in time whoever wins the tie at 5. If writer-2 wins, writer-1's
    // release at 8 is refused and not remembered, so writer-1 gets the lock at 11 and keeps it.
    sim.EnqueueAt(8, EvLockRelease, "p", LockPayload("shipMu", "writer-1"));
    sim.EnqueueAt(11, EvLockRelease, "p", LockPayload("shipMu", "writer-2"));
    sim.Run();
    ASSERT_TRUE(sim.Errors.empty()) << sim.ErrorString();
    const std::string winner = sim.trace[0].Event.Payload.ThreadID;
    winners.insert(winner);
    if (winner == "writer-1") {
      EXPECT_EQ(sim.TraceString(),
                "[t=5] LockAcquire on p: lock shipMu acquired by writer-1\n"
                "[t=5] LockAcquire on p: lock shipMu BLOCKED writer-2 (held by writer-1)\n"
                "[t=8] LockRelease on p: lock shipMu released by writer-1\n"
                "[t=5] LockAcquire on p: lock shipMu granted to writer-2 (was waiting)\n"
                "[t=11] LockRelease on p: lock shipMu released by writer-2\n");
      EXPECT_FALSE(sim.locks.at("shipMu").held);
    } else {
      EXPECT_EQ(sim.TraceString(),
                "[t=5] LockAcquire on p: lock shipMu acquired by writer-2\n"
                "[t=5] LockAcquire on p: lock shipMu BLOCKED writer-1 (held by writer-2)\n"
                "[t=8] LockRelease on p: lock shipMu release REJECTED: writer-1 is not holder (held by writer-2)\n"
                "[t=11] LockRelease on p: lock shipMu released by writer-2\n"
                "[t=5] LockAcquire on p: lock shipMu granted to writer-1 (was waiting)\n");
      // The waiter now holds the lock with no release left.
      EXPECT_EQ(sim.locks.at("shipMu").holder, "writer-1");
    }
    EXPECT_TRUE(sim.locks.at("shipMu").waiting.empty());
    // The grant entry carries the waiting acquire itself.
    EXPECT_EQ(sim.trace[3 + (winner == "writer-2")].Event.ID, sim.trace[1].Event.ID);
  }
  EXPECT_EQ(winners, (std::set<std::string>{"writer-1", "writer-2"}));
}

TEST_F(SimTest, LockEdgeCases) {
  sim.EnqueueAt(1, EvLockRelease, "p", LockPayload("never", "A"));  // never acquired: ignored
  sim.EnqueueAt(2, EvLockAcquire, "p", LockPayload("mu", "A"));
  sim.EnqueueAt(3, EvLockAcquire, "p", LockPayload("mu", "A"));  // no re-entrancy
  sim.EnqueueAt(4, EvLockRelease, "p", LockPayload("mu", "A"));  // hands over to its own request
  sim.EnqueueAt(5, EvLockRelease, "p", LockPayload("mu", "A"));
  sim.EnqueueAt(6, EvLockRelease, "p", LockPayload("mu", "A"));  // already free: ignored
  sim.Run();
  EXPECT_TRUE(sim.Errors.empty()) << sim.ErrorString();
  EXPECT_EQ(notes(sim), (std::vector<std::string>{
                            "lock mu acquired by A",
                            "lock mu BLOCKED A (held by A)",
                            "lock mu released by A",
                            "lock mu granted to A (was waiting)",
                            "lock mu released by A",
                        }));
  // A release must look the name up without inserting it, or a stray release would leave an empty
  // lock behind. A lock that was once acquired, such as mu, stays in the map after it is freed.
  EXPECT_FALSE(sim.locks.contains("never"));
  EXPECT_FALSE(sim.locks.at("mu").held);
}

TEST_F(SimTest, ReleaseServesARandomWaiterOthersKeepTheirOrder) {
  std::set<std::string> served;
  for (std::int64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    Reset(seed);
    sim.EnqueueAt(1, EvLockAcquire, "p", LockPayload("mu", "H"));
    sim.EnqueueAt(2, EvLockAcquire, "p", LockPayload("mu", "W1"));
    sim.EnqueueAt(3, EvLockAcquire, "p", LockPayload("mu", "W2"));
    sim.EnqueueAt(4, EvLockAcquire, "p", LockPayload("mu", "W3"));
    sim.EnqueueAt(5, EvLockRelease, "p", LockPayload("mu", "H"));
    sim.Run();
    const LockState& lock = sim.locks.at("mu");
    // Only H releases, so the holder at the end is the waiter that was drawn. If W2 was served,
    // the queue must read W1, W3.
    served.insert(lock.holder);
    std::vector<std::string> rest;
    for (const std::string w : {"W1", "W2", "W3"}) {
      if (w != lock.holder) rest.push_back(w);
    }
    ASSERT_EQ(lock.waiting.size(), 2u);
    EXPECT_EQ(lock.waiting[0].Payload.ThreadID, rest[0]);
    EXPECT_EQ(lock.waiting[1].Payload.ThreadID, rest[1]);
    EXPECT_EQ(sim.trace.back().Note, base::Sprintf("lock mu granted to %s (was waiting)", lock.holder));
  }
  EXPECT_EQ(served, (std::set<std::string>{"W1", "W2", "W3"}));
}

TEST_F(SimTest, CrashLeavesParkedAcquiresAndHeldLocksAlone) {
  sim.EnqueueAt(1, EvLockAcquire, "r1", LockPayload("mu", "A"));
  sim.EnqueueAt(2, EvLockAcquire, "r1", LockPayload("mu", "B"));
  // The crash clears the event queue, but B's acquire has left it and sits in the lock's waiting
  // list, where it survives. The release is queued under p and is still accepted, because a holder
  // is matched by thread, not by node.
  sim.EnqueueAt(3, EvNodeCrash, "r1", {});
  sim.EnqueueAt(4, EvLockRelease, "p", LockPayload("mu", "A"));
  sim.Run();
  EXPECT_EQ(notes(sim).back(), "lock mu granted to B (was waiting)");
}

// ---------------------------------------------------------------------------
// Invariants

TEST_F(SimTest, EachInvariantMessage) {
  const struct {
    const char* name;
    void (*setUp)(SimTest&);
    std::vector<std::string> want;
  } cases[] = {
      {"healthy committed write", [](SimTest& f) { f.CommitDirectly(Write{1, 3, 1}); }, {}},
      {"committed write no longer durable",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         // An entry set to false must count like a missing one. That leaves p alone, one copy of
         // three, below the quorum.
         f.cluster->Pending.at(1).DurableOn["r1"] = false;
       },
       {"t=1 after FlusherTick on r2: committed LSN 1 not durable per policy"}},
      {"write beyond the committed LSN is not checked",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         PendingCommit uncommitted;
         uncommitted.Write = Write{2, 3, 2};
         uncommitted.DurableOn = {{"p", true}};
         f.cluster->Pending[2] = uncommitted;
       },
       {}},
      {"committed LSN without a pending entry is skipped",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Pending.erase(1);
       },
       {}},
      {"primary diverges from the reference",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Reference.writes[0].Value = 9;
       },
       {"t=1 after FlusherTick on r2: data divergence on primary p at LSN=1"}},
      {"divergence skipped while the primary is down",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Reference.writes[0].Value = 9;
         f.cluster->Nodes.at("p").Running = false;
       },
       {}},
      {"divergence checked only up to the primary's flushed LSN",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Reference.Apply(Write{2, 3, 2});
         // The comparison is made at the smaller of committed 2 and flushed 1. At LSN 1 both
         // states hold block 3 with value 1, so nothing is reported.
         f.cluster->Coordinator.CommittedLSN = 2;  // p never got LSN 2
       },
       {}},
      {"running node at a future epoch",
       [](SimTest& f) {
         f.cluster->Nodes.at("r1").Epoch = 5;
         // Set after r1 but expected first: nodes are reported in order of their names, which
         // keeps the messages the same from run to run.
         f.cluster->Nodes.at("p").Epoch = 3;
       },
       {"t=1 after FlusherTick on r2: node p has future epoch 3 > coordinator 1",
        "t=1 after FlusherTick on r2: node r1 has future epoch 5 > coordinator 1"}},
      {"down node at a future epoch",
       [](SimTest& f) {
         f.cluster->Nodes.at("r1").Epoch = 5;
         f.cluster->Nodes.at("r1").Running = false;
       },
       {}},
      {"held lock without holder",
       [](SimTest& f) { f.sim.locks["mu"] = LockState{true, "", {}}; },
       {"t=1 after FlusherTick on r2: lock mu held but no holder"}},
      {"violations of several checks in one step",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Pending.at(1).DurableOn.erase("r1");
         f.cluster->Reference.writes[0].Block = 4;
         // The locks are added as b, then a, and reported as a, then b. Across checks the order is
         // also fixed: durability, then divergence, then locks.
         f.sim.locks["b"] = LockState{true, "", {}};
         f.sim.locks["a"] = LockState{true, "", {}};
       },
       {"t=1 after FlusherTick on r2: committed LSN 1 not durable per policy",
        "t=1 after FlusherTick on r2: data divergence on primary p at LSN=1",
        "t=1 after FlusherTick on r2: lock a held but no holder",
        "t=1 after FlusherTick on r2: lock b held but no holder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(1);
    c.setUp(*this);
    // A tick on r2 has nothing flushed to checkpoint here, so it changes nothing the checks look
    // at; it is there to make a step happen, after which the checks run.
    sim.EnqueueAt(1, EvFlusherTick, "r2", {});
    EXPECT_EQ(sim.Step(), c.want.empty());
    EXPECT_EQ(sim.Errors, c.want);
  }
}

TEST_F(SimTest, AssertCommittedDataCorrect) {
  const struct {
    const char* name;
    void (*setUp)(SimTest&);
    std::string want;  // empty: no error
  } cases[] = {
      {"nothing committed, primary down", [](SimTest& f) { f.cluster->Nodes.at("p").Running = false; }, ""},
      {"no primary", [](SimTest& f) { f.cluster->Coordinator.PrimaryID = "ghost"; }, "no primary"},
      {"correct, primary down",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Nodes.at("p").Running = false;
       },
       ""},
      {"divergence",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Reference.writes[0].Value = 9;
       },
       "data divergence on p at LSN=1: ref=map[3:9] node=map[3:1]"},
      {"committed write missing on the primary, beyond its flush",
       [](SimTest& f) {
         f.CommitDirectly(Write{1, 3, 1});
         f.cluster->Reference.Apply(Write{2, 5, 2});
         // Unlike the check after each step, this one compares at the committed LSN even when the
         // primary has flushed less. p stops at LSN 1, so block 5 is missing on its side and the
         // error names LSN 2.
         f.cluster->Coordinator.CommittedLSN = 2;
       },
       "data divergence on p at LSN=2: ref=map[3:1 5:2] node=map[3:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(1);
    c.setUp(*this);
    const base::Error err = sim.AssertCommittedDataCorrect();
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST_F(SimTest, PromotedPrimaryMissingACommittedWriteDiverges) {
  CommitDirectly(Write{1, 3, 1});
  // r1 holds a different LSN 1 and is flushed past it: after its promotion
  // the check compares it with the reference.
  cluster->Nodes.at("r1").Storage.AppendWrite(Write{1, 3, 7});
  // Without this flush the LSN to compare at would be min(1, 0) = 0 and the check would be
  // skipped. The pending entry counts p and r1 as durable, so the commit rule holds and divergence
  // is the sole message.
  cluster->Nodes.at("r1").Storage.AdvanceFlush(1);
  EventPayload promote;
  promote.PromoteID = "r1";
  sim.EnqueueAt(1, EvPromote, "", promote);
  EXPECT_FALSE(sim.Step());
  EXPECT_EQ(sim.ErrorString(), "t=1 after Promote on : data divergence on primary r1 at LSN=1");
}

// ---------------------------------------------------------------------------
// Scheduling and faults

TEST_F(SimTest, ScheduleWrites) {
  Reset(8);
  sim.ScheduleWrites(0, 1, 5);
  EXPECT_EQ(sim.queue.Len(), 0);
  EXPECT_TRUE(rngAt(sim, 8, 0));

  Reset(8);
  sim.ScheduleWrites(4, 10, 1);
  ASSERT_EQ(sim.queue.Len(), 4);
  for (const Event& e : sim.queue.Events()) {
    // Times run from start to start + spread - 1, so a spread of 1 puts all the writes at the
    // start time itself; 5 with a spread of 7 gives 5 to 11 below.
    EXPECT_EQ(e.Time, 10u);
    EXPECT_EQ(e.Kind, EvWriteStart);
    EXPECT_EQ(e.NodeID, "p");
  }

  Reset(8);
  cluster->Coordinator.PrimaryID = "r2";
  sim.ScheduleWrites(200, 5, 7);
  std::set<std::uint64_t> times;
  std::set<std::uint64_t> blocks;
  for (const Event& e : sim.queue.Events()) {
    times.insert(e.Time);
    blocks.insert(e.Payload.Write.Block);
    EXPECT_EQ(e.NodeID, "r2");
  }
  EXPECT_EQ(times, (std::set<std::uint64_t>{5, 6, 7, 8, 9, 10, 11}));
  // Blocks are drawn from 0 to 15. With so few, writes overwrite each other often, so that a lost
  // or reordered write can show in the final state.
  EXPECT_EQ(blocks.size(), 16u);
  EXPECT_EQ(*blocks.rbegin(), 15u);
}

TEST_F(SimTest, ScheduleCrashAndPromote) {
  sim.ScheduleCrashAndPromote(20, "r1", 22);
  ASSERT_EQ(sim.queue.Len(), 2);
  const Event crash = sim.queue.HeapPop();
  const Event promote = sim.queue.HeapPop();
  EXPECT_EQ(crash.Kind, EvNodeCrash);
  EXPECT_EQ(crash.NodeID, "p");
  EXPECT_EQ(crash.Time, 20u);
  EXPECT_EQ(promote.Kind, EvPromote);
  // The promotion belongs to no node. Queued under p, it would be removed by p's own crash two
  // time units earlier.
  EXPECT_EQ(promote.NodeID, "");
  EXPECT_EQ(promote.Payload.PromoteID, "r1");
  EXPECT_EQ(promote.Time, 22u);
  EXPECT_TRUE(rngAt(sim, 1, 0));
}

TEST_F(SimTest, InjectRandomFault) {
  // Without members only the chance is drawn.
  Reset(2);
  sim.FaultRate = 1;
  cluster->Coordinator.Members.clear();
  sim.InjectRandomFault();
  EXPECT_EQ(sim.queue.Len(), 0);
  // The chance is drawn before the members are looked at, so even a call that can do nothing takes
  // exactly one draw.
  EXPECT_TRUE(rngAt(sim, 2, 1));

  // Rate 0 never faults (a draw of exactly 0 aside).
  Reset(2);
  sim.FaultRate = 0;
  for (int i = 0; i < 50; ++i) sim.InjectRandomFault();
  EXPECT_EQ(sim.queue.Len(), 0);

  // Every fault lies within Now+1 .. Now+spread; a link fault between a node
  // and itself queues nothing.
  std::map<EventKind, int> kinds;
  for (std::int64_t seed = 0; seed < 60; ++seed) {
    Reset(seed);
    sim.FaultRate = 1;
    cluster->Now = 100;
    for (int i = 0; i < 10; ++i) sim.InjectRandomFaultWithin(4);
    for (const Event& e : sim.queue.Events()) {
      ++kinds[e.Kind];
      EXPECT_GE(e.Time, 101u);
      EXPECT_LE(e.Time, 104u);
      if (e.Kind != EvNodeCrash) {
        // A fault here is either a crash or a link change. A link change is queued under its first
        // end, so a crash of that node also removes it from the queue.
        EXPECT_NE(e.Payload.FromNode, e.Payload.ToNode);
        EXPECT_EQ(e.NodeID, e.Payload.FromNode);
      }
    }
  }
  EXPECT_GT(kinds[EvNodeCrash], 0);
  EXPECT_GT(kinds[EvLinkDown], 0);
  EXPECT_GT(kinds[EvLinkUp], 0);
  // The three lookups above have already created their keys, so a size of 3 means that no fourth
  // kind of fault was queued.
  EXPECT_EQ(kinds.size(), 3u);

  Reset(3);
  sim.FaultRate = 1;
  // With one member both ends of a link fault are p, which queues nothing, so whatever is left in
  // the queue must be a crash.
  cluster->Coordinator.Members = {"p"};
  for (int i = 0; i < 30; ++i) sim.InjectRandomFault();
  for (const Event& e : sim.queue.Events()) EXPECT_EQ(e.Kind, EvNodeCrash);
}

}  // namespace
}  // namespace distsim
