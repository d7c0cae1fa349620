// The cluster model: topology, fencing order, tick timing, the commit rule and
// its unbroken prefix, and the recovery operations with their exact errors.
// The fixture speaks the scenarios' language (CutLinks, StopAndPromote ...)
// so each case reads as the situation it checks.
#include "distsim/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace distsim {
namespace {

// Members are public so that table rows (lambdas over the fixture) can use
// the vocabulary too.
class ClusterTest : public ::testing::Test {
 public:
  // Each test starts from a SyncQuorum cluster of p, r1 and r2. A test that needs another mode or
  // other replicas calls Make again.
  ClusterTest() { Make(CommitMode::SyncQuorum); }

  // Assigning to c destroys the previous cluster with its clock, queue, logs and variants. A
  // reference taken earlier through node() or disk() dangles after this call, and settings such as
  // MaxCatchupAttempts or a variant must be applied again.
  void Make(CommitMode mode, std::vector<std::string> replicas = {"r1", "r2"}) {
    c = NewCluster(std::move(mode), "p", replicas);
  }

  NodeModel& node(const std::string& id) {
    NodeModel* n = c->findNode(id);
    if (n == nullptr) {
      ADD_FAILURE() << "missing node " << id;
      // ADD_FAILURE records the failure but lets the function continue, and there is no node to
      // return a reference to, so the run ends here instead of dereferencing null.
      std::abort();
    }
    return *n;
  }
  // Returns the live storage by reference, so a test can append to a node's log behind the
  // cluster's back or assign a fresh Storage over it.
  Storage& disk(const std::string& id) { return node(id).Storage; }
  std::uint64_t committed() const { return c->Coordinator.CommittedLSN; }

  // Both directions between a and b.
  void CutLinks(const std::string& a, const std::string& b) {
    // Disconnect cuts one direction, so a full cut takes two calls. Cutting only a to b would
    // still let b's messages reach a.
    c->Disconnect(a, b);
    c->Disconnect(b, a);
  }
  void RestoreLinks(const std::string& a, const std::string& b) {
    c->Connect(a, b);
    c->Connect(b, a);
  }
  // A write that has had the three ticks a healthy cluster needs to commit it.
  std::uint64_t WriteAndSettle(std::uint64_t block) {
    // For a write made at time T, the entries are due at T+1, the barriers at T+2 and the
    // acknowledgements at T+3, hence three ticks. The LSN comes back whether or not the write
    // committed, so callers that care check committed() or Pending.
    const std::uint64_t lsn = c->CommitWrite(block);
    c->TickN(3);
    return lsn;
  }
  void StopAndPromote(const std::string& oldPrimary, const std::string& newPrimary) {
    // Stopping comes before promoting because Promote gives the new epoch to running nodes.
    // Stopped first, the old primary keeps its old epoch until it restarts.
    c->StopNode(oldPrimary);
    base::Error err = c->Promote(newPrimary);
    // A fatal assertion in a helper returns from the helper alone. The calling test is marked
    // failed but runs on.
    ASSERT_FALSE(err) << err.Message();
  }
  Message Msg(MessageKind kind, const std::string& from, const std::string& to, std::uint64_t epoch,
              std::uint64_t targetLSN = 0, Write w = {}) {
    // Fills the message in field order. Write cases pass 0 for targetLSN and give w, while barrier
    // cases give targetLSN and leave w empty.
    return Message{std::move(kind), from, to, epoch, w, targetLSN};
  }

  std::unique_ptr<Cluster> c;
};

// --- Topology ---------------------------------------------------------------

TEST_F(ClusterTest, NewClusterIsAFullMeshAtEpochOne) {
  EXPECT_EQ(c->Coordinator.Members, (std::vector<std::string>{"p", "r1", "r2"}));
  EXPECT_EQ(c->Coordinator.Epoch, 1u);
  EXPECT_EQ(c->Coordinator.PrimaryID, "p");
  EXPECT_EQ(c->Coordinator.CommittedLSN, 0u);
  EXPECT_EQ(c->Now, 0u);
  EXPECT_EQ(c->MaxCatchupAttempts, 10);
  EXPECT_EQ(c->Protocol.Version, ProtocolVersion::V2);
  int up = 0;
  for (const auto& [from, row] : c->Links) {
    for (const auto& [to, isUp] : row) up += isUp ? 1 : 0;
  }
  // Three nodes with a link to each of the other two make 3 * 2 = 6 directed links.
  EXPECT_EQ(up, 6);
  for (const std::string id : {"p", "r1", "r2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(node(id).Role, id == std::string("p") ? Role::Primary : Role::Replica);
    EXPECT_EQ(node(id).Epoch, 1u);
    EXPECT_TRUE(node(id).Running);
    EXPECT_EQ(node(id).ReplicaState, ReplicaNodeState::InSync);
  }
  EXPECT_EQ(c->replicaIDs(), (std::vector<std::string>{"r1", "r2"}));

  // The replicas are passed out of order on purpose: Members must keep the given order behind the
  // primary, while replicaIDs sorts.
  auto other = NewClusterWithProtocol(CommitMode::SyncAll, ProtocolVersion::V1, "p", {"r2", "r1"});
  EXPECT_EQ(other->Coordinator.Members, (std::vector<std::string>{"p", "r2", "r1"}));
  EXPECT_EQ(other->replicaIDs(), (std::vector<std::string>{"r1", "r2"})) << "sorted, whatever the member order";
  EXPECT_EQ(other->Protocol.Version, ProtocolVersion::V1);
}

TEST_F(ClusterTest, UnknownIdsAreHarmless) {
  c->StopNode("ghost");
  c->StartNode("ghost");
  c->Disconnect("ghost", "p");
  EXPECT_EQ(c->Nodes.count("ghost"), 0u);
  EXPECT_EQ(c->Links.count("ghost"), 0u);
  EXPECT_EQ(c->findNode("ghost"), nullptr);

  c->Coordinator.PrimaryID = "ghost";
  EXPECT_EQ(c->Primary(), nullptr);
  // With no primary found, CommitWrite returns 0 before it touches nextLSN, so the refused call
  // uses up no LSN.
  EXPECT_EQ(c->CommitWrite(1), 0u);
  EXPECT_EQ(c->nextLSN, 0u);
  EXPECT_EQ(c->StaleWrite("ghost", 1, 1), 0);
  // The missing primary alone makes this false, as r1 exists. The check comes before the attempt
  // counter is touched.
  EXPECT_FALSE(c->CatchUpWithEscalation("r1", 1));
  EXPECT_EQ(c->Nodes.count("ghost"), 0u) << "no operation creates a node";
}

TEST_F(ClusterTest, AddNodeReplacesWithoutTouchingMembers) {
  disk("r1").AppendWrite(Write{1, 1, 1});
  // The node's epoch 7 and the coordinator's 3 both differ from the initial 1, so the 3 expected
  // after AddNode can only have been taken from the coordinator.
  node("r1").Epoch = 7;
  c->Coordinator.Epoch = 3;
  c->AddNode("r1", Role::Primary);
  EXPECT_TRUE(disk("r1").WAL.empty());
  EXPECT_EQ(node("r1").Epoch, 3u);
  EXPECT_EQ(c->Links.at("r1").size(), 2u) << "an existing link entry is kept";
  c->AddNode("x", Role::Replica);
  // A node added later starts without links. A test that wants traffic to it has to connect it
  // explicitly.
  EXPECT_TRUE(c->Links.at("x").empty());
  EXPECT_EQ(c->Coordinator.Members, (std::vector<std::string>{"p", "r1", "r2"}));
}

TEST_F(ClusterTest, StartNodeAdoptsTheCoordinatorsEpoch) {
  c->StopNode("r1");
  EXPECT_FALSE(node("r1").Running);
  // The epoch moves while r1 is down, so r1 still holds epoch 1 until StartNode hands it the
  // coordinator's 5.
  c->Coordinator.Epoch = 5;
  c->StartNode("r1");
  EXPECT_TRUE(node("r1").Running);
  EXPECT_EQ(node("r1").Epoch, 5u);
}

// --- Fencing ----------------------------------------------------------------

TEST_F(ClusterTest, FencingReasonFollowsTheOrderOfTheChecks) {
  // Rows that break two rules at once pin the order of the checks. A stopped receiver with a stale
  // epoch reports NodeDown, and a stale epoch over a cut link reports EpochMismatch, so the order
  // is node, then epoch, then link.
  struct Case {
    const char* name;
    // Runs after Make, on the row's own fresh cluster, so one row's damage does not reach the
    // next.
    std::function<void(ClusterTest&)> setup;
    Message msg;
    MessageRejectReason want;  // empty: accepted
  };
  const Write w{1, 5, 1};
  // The messages are built once, before the loop replaces the cluster. That works because Msg
  // reads nothing from c.
  const Case cases[] = {
      {"accepted", [](ClusterTest&) {}, Msg(MessageKind::Write, "p", "r1", 1, 0, w), MessageRejectReason{}},
      {"stale epoch over a cut link is an epoch mismatch", [](ClusterTest& f) { f.c->Disconnect("p", "r1"); },
       Msg(MessageKind::Write, "p", "r1", 0, 0, w), MessageRejectReason::EpochMismatch},
      {"stopped receiver with a stale epoch is node down", [](ClusterTest& f) { f.c->StopNode("r1"); },
       Msg(MessageKind::Write, "p", "r1", 0, 0, w), MessageRejectReason::NodeDown},
      {"stopped sender", [](ClusterTest& f) { f.c->StopNode("p"); }, Msg(MessageKind::Write, "p", "r1", 1, 0, w),
       MessageRejectReason::NodeDown},
      {"unknown receiver", [](ClusterTest&) {}, Msg(MessageKind::Write, "p", "ghost", 1, 0, w),
       MessageRejectReason::NodeDown},
      {"receiver behind the coordinator", [](ClusterTest& f) { f.node("r1").Epoch = 0; },
       Msg(MessageKind::Write, "p", "r1", 1, 0, w), MessageRejectReason::EpochMismatch},
      {"cut link at the current epoch", [](ClusterTest& f) { f.c->Disconnect("p", "r1"); },
       Msg(MessageKind::Write, "p", "r1", 1, 0, w), MessageRejectReason::LinkDown},
      {"link entry set to false", [](ClusterTest& f) { f.c->Links["p"]["r1"] = false; },
       Msg(MessageKind::Write, "p", "r1", 1, 0, w), MessageRejectReason::LinkDown},
      {"sender's own epoch is not examined", [](ClusterTest& f) { f.node("p").Epoch = 0; },
       Msg(MessageKind::Write, "p", "r1", 1, 0, w), MessageRejectReason{}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(CommitMode::SyncQuorum);
    tc.setup(*this);
    // A clock value other than the initial 0 shows that the delivery and reject records are
    // stamped with Now.
    c->Now = 4;
    // deliver returns true for fenced rows as well, so its result does not say whether the message
    // was accepted. The Deliveries record does.
    EXPECT_TRUE(c->deliver(tc.msg));
    ASSERT_EQ(c->Deliveries.size(), 1u);
    EXPECT_EQ(c->Deliveries[0].Msg, tc.msg);
    EXPECT_EQ(c->Deliveries[0].Time, 4u);
    EXPECT_EQ(c->Deliveries[0].Reason, tc.want);
    const bool accepted = tc.want.empty();
    EXPECT_EQ(c->Deliveries[0].Accepted, accepted);
    if (accepted) {
      EXPECT_TRUE(c->Rejected.empty());
      EXPECT_EQ(disk("r1").ReceivedLSN, 1u);
    } else {
      ASSERT_EQ(c->Rejected.size(), 1u);
      EXPECT_EQ(c->Rejected[0].Reason, tc.want);
      EXPECT_EQ(c->Rejected[0].Time, 4u);
      EXPECT_EQ(c->RejectedByReason(tc.want), 1);
      EXPECT_TRUE(disk("r1").WAL.empty()) << "a fenced message changes nothing";
    }
  }
}

TEST_F(ClusterTest, DisconnectCutsOneDirectionOnly) {
  c->Disconnect("p", "r1");
  c->InjectMessage(Msg(MessageKind::Write, "p", "r1", 1, 0, Write{1, 1, 1}), 1);
  // A write from a replica to the primary passes: the sender is up, the epoch is current and the
  // link from r1 to p is intact. Fencing does not ask for the sender's role.
  c->InjectMessage(Msg(MessageKind::Write, "r1", "p", 1, 0, Write{1, 1, 1}), 1);
  c->Tick();
  EXPECT_EQ(c->RejectedByReason(MessageRejectReason::LinkDown), 1);
  EXPECT_EQ(c->AcceptedCount(), 1);
  // Both messages are due at tick 1 and are delivered in the order they were injected, so index 1
  // is the one from r1.
  EXPECT_EQ(c->Deliveries[1].Msg.From, "r1");
  EXPECT_TRUE(c->Deliveries[1].Accepted);
}

TEST_F(ClusterTest, StoppedSenderLosesItsQueuedMessages) {
  c->CommitWrite(1);
  c->StopNode("p");
  c->TickN(3);
  // One write and one barrier for each of two replicas make 4. They were queued while p was
  // running, so the checks are made at delivery and not at sending.
  EXPECT_EQ(c->RejectedByReason(MessageRejectReason::NodeDown), 4);
  EXPECT_EQ(c->AcceptedCount(), 0);
  EXPECT_TRUE(c->Queue.empty());
  EXPECT_TRUE(disk("r1").WAL.empty());
}

TEST_F(ClusterTest, StaleAckAfterPromotionDoesNotCount) {
  Make(CommitMode::SyncAll);
  c->CommitWrite(1);
  c->TickN(2);  // barriers answered; acks from r1 and r2 are in flight
  ASSERT_EQ(c->Queue.size(), 2u);
  ASSERT_FALSE(c->Promote("p"));  // the same primary, a new epoch
  c->TickN(3);
  // The two acknowledgements carry epoch 1 and are delivered under epoch 2. Promote sends nothing
  // again, so no later message replaces them.
  EXPECT_EQ(c->RejectedByReason(MessageRejectReason::EpochMismatch), 2);
  // The single entry is the one CommitWrite set for the primary's own flush. SyncAll needs all
  // three members, so the write stays uncommitted.
  EXPECT_EQ(c->Pending.at(1).DurableOn, (std::map<std::string, bool>{{"p", true}}));
  EXPECT_FALSE(c->Pending.at(1).Committed);
}

// --- Tick timing --------------------------------------------------------------

TEST_F(ClusterTest, BarrierWaitsForItsWrite) {
  Make(CommitMode::SyncAll, {"r1"});
  const Write w{1, 5, 1};
  // The pending write is placed by hand instead of through CommitWrite, which would queue its
  // messages in the normal order. The primary is already marked durable, so r1's acknowledgement
  // is the one thing SyncAll still waits for.
  c->Pending[1] = PendingCommit{w, {{"p", true}}, false, 0};
  disk("p").AppendWrite(w);
  // The barrier is due one tick before the write it covers, the reverse of what CommitWrite
  // schedules.
  c->InjectMessage(Msg(MessageKind::Barrier, "p", "r1", 1, 1), 1);
  c->InjectMessage(Msg(MessageKind::Write, "p", "r1", 1, 0, w), 2);

  c->Tick();  // 1: barrier accepted, but r1 has nothing yet: retried
  EXPECT_EQ(c->AcceptedByKind(MessageKind::Barrier), 1);
  ASSERT_EQ(c->Queue.size(), 2u);
  EXPECT_EQ(c->Queue[0].msg.Kind, MessageKind::Barrier) << "entries made this tick go first";
  EXPECT_EQ(c->Queue[0].deliverAt, 2u);
  EXPECT_EQ(c->Queue[1].msg.Kind, MessageKind::Write);

  c->Tick();  // 2: the retry comes before the write in queue order: retried again
  EXPECT_EQ(c->AcceptedByKind(MessageKind::Barrier), 2);
  EXPECT_EQ(disk("r1").ReceivedLSN, 1u);
  // Within tick 2 the barrier is examined before the write lands, so r1 has received LSN 1 but
  // flushed nothing. It is the barrier that moves the flushed mark, and it needs one more tick.
  EXPECT_EQ(disk("r1").FlushedLSN, 0u);

  c->Tick();  // 3: answered; the ack is due next tick
  EXPECT_EQ(disk("r1").FlushedLSN, 1u);
  EXPECT_EQ(c->AcceptedByKind(MessageKind::Barrier), 3);
  EXPECT_EQ(c->AcceptedByKind(MessageKind::BarrierAck), 0);
  EXPECT_FALSE(c->Pending.at(1).Committed);

  c->Tick();  // 4: the ack makes r1 durable and the write commits
  EXPECT_EQ(c->AcceptedByKind(MessageKind::BarrierAck), 1);
  EXPECT_TRUE(c->Pending.at(1).DurableOn.at("r1"));
  EXPECT_TRUE(c->Pending.at(1).Committed);
  // The late barrier costs two retries, at ticks 1 and 2. It is answered at 3, and the
  // acknowledgement commits the write at 4.
  EXPECT_EQ(c->Pending.at(1).CommittedAt, 4u);
  EXPECT_EQ(committed(), 1u);
  EXPECT_TRUE(c->Queue.empty());
}

TEST_F(ClusterTest, WriteMadeAtTCommitsAtTPlusThree) {
  // Starting at time 5 instead of 0 makes the due times below relative to the moment of the write:
  // 6 for the entry, 7 for the barrier, 8 for the commit.
  c->TickN(5);
  const std::uint64_t lsn = c->CommitWrite(9);
  ASSERT_EQ(lsn, 1u);
  // One write and one barrier for each replica. The replicas are served in turn, so r1's pair
  // fills slots 0 and 1 and r2's pair starts at slot 2.
  ASSERT_EQ(c->Queue.size(), 4u);
  EXPECT_EQ(c->Queue[0].msg.Kind, MessageKind::Write);
  EXPECT_EQ(c->Queue[0].msg.To, "r1");
  EXPECT_EQ(c->Queue[0].deliverAt, 6u);
  EXPECT_EQ(c->Queue[1].msg.Kind, MessageKind::Barrier);
  EXPECT_EQ(c->Queue[1].deliverAt, 7u);
  EXPECT_EQ(c->Queue[2].msg.To, "r2");
  c->TickN(2);
  // Only the primary counts as durable at this point, 1 of the 2 that a quorum of three members
  // needs.
  EXPECT_FALSE(c->Pending.at(lsn).Committed) << "acks are still in flight at T+2";
  c->Tick();
  EXPECT_TRUE(c->Pending.at(lsn).Committed);
  EXPECT_EQ(c->Pending.at(lsn).CommittedAt, 8u);
  EXPECT_EQ(committed(), lsn);
}

TEST_F(ClusterTest, TickNOfZeroDoesNothingAndAnEmptyTickOnlyAdvancesTime) {
  c->TickN(0);
  // A negative count behaves like zero: the clock does not move.
  c->TickN(-3);
  EXPECT_EQ(c->Now, 0u);
  c->Tick();
  EXPECT_EQ(c->Now, 1u);
  EXPECT_TRUE(c->Deliveries.empty());
}

// --- Commit path --------------------------------------------------------------

TEST_F(ClusterTest, QuorumSize) {
  // Members include the primary, so the group is one larger than the replica list. Three replicas
  // give 4 / 2 + 1 = 3, and four replicas give 5 / 2 + 1 = 3 as well.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 1}, {{"r1"}, 2}, {{"r1", "r2"}, 2}, {{"r1", "r2", "r3"}, 3}, {{"r1", "r2", "r3", "r4"}, 3}};
  for (const auto& [replicas, want] : cases) {
    SCOPED_TRACE(replicas.size());
    Make(CommitMode::SyncQuorum, replicas);
    EXPECT_EQ(c->quorumSize(), want);
  }
}

TEST_F(ClusterTest, CommitRuleByModeWithOneReplicaCut) {
  struct Case {
    CommitMode mode;
    std::vector<std::string> replicas;
    bool cutR2;
    // CommitWrite measures the rule once before it queues any message. A write can therefore be
    // committed on return when the primary's own flush is enough, as with no replicas, or when the
    // mode is BestEffort.
    bool committedInsideCommitWrite;
    bool committedAfterTicks;
  };
  // With r2 cut, p and r1 make 2 durable members: enough for the quorum of 2, too few for SyncAll,
  // which wants 3. The unknown mode "async" falls through every branch of commitSatisfied and does
  // not commit even with all acknowledgements in.
  const Case cases[] = {
      {CommitMode::SyncQuorum, {"r1", "r2"}, false, false, true},
      {CommitMode::SyncQuorum, {"r1", "r2"}, true, false, true},
      {CommitMode::SyncAll, {"r1", "r2"}, false, false, true},
      {CommitMode::SyncAll, {"r1", "r2"}, true, false, false},
      {CommitMode::BestEffort, {"r1", "r2"}, true, true, true},
      {CommitMode::SyncQuorum, {}, false, true, true},
      {CommitMode::SyncAll, {}, false, true, true},
      {CommitMode::BestEffort, {}, false, true, true},
      {CommitMode{"async"}, {"r1", "r2"}, false, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(base::Sprintf("%s replicas=%v cut=%t", tc.mode, tc.replicas, tc.cutR2));
    Make(tc.mode, tc.replicas);
    if (tc.cutR2) CutLinks("p", "r2");
    const std::uint64_t lsn = c->CommitWrite(3);
    EXPECT_EQ(c->Pending.at(lsn).Committed, tc.committedInsideCommitWrite);
    c->TickN(4);
    EXPECT_EQ(c->Pending.at(lsn).Committed, tc.committedAfterTicks);
    EXPECT_EQ(committed(), tc.committedAfterTicks ? lsn : 0u);
  }
}

TEST_F(ClusterTest, DurableAckCountCountsOnlyMembers) {
  EXPECT_EQ(c->durableAckCount(nullptr), 0);
  EXPECT_FALSE(c->commitSatisfied(nullptr));
  // Of the three entries only p counts: ghost is not a member, and r2 is present but false. Being
  // in the map is therefore not enough.
  PendingCommit p{Write{1, 1, 1}, {{"p", true}, {"ghost", true}, {"r2", false}}, false, 0};
  EXPECT_EQ(c->durableAckCount(&p), 1);
  p.DurableOn["r1"] = true;
  EXPECT_EQ(c->durableAckCount(&p), 2);
}

TEST_F(ClusterTest, CommittedPrefixHeldBelowALostWrite) {
  WriteAndSettle(1);
  ASSERT_EQ(committed(), 1u);
  c->Disconnect("p", "r1");
  c->Disconnect("p", "r2");
  // This takes LSN 2. Its four messages are fenced while the links are down and nothing sends them
  // again, so it keeps only the primary's own durability.
  const std::uint64_t lost = c->CommitWrite(2);
  c->TickN(2);  // its write and barriers were due and are fenced
  c->Connect("p", "r1");
  c->Connect("p", "r2");
  // The replicas accept and acknowledge LSN 3 although they lack LSN 2, so the later write commits
  // on its own. The prefix looks for LSN 2, finds it uncommitted and stops at 1.
  const std::uint64_t later = WriteAndSettle(3);
  c->TickN(10);
  EXPECT_TRUE(c->Pending.at(later).Committed);
  EXPECT_FALSE(c->Pending.at(lost).Committed);
  EXPECT_EQ(committed(), 1u) << "the prefix must not skip the hole";
}

TEST_F(ClusterTest, RefreshCommitsNeverLowersThePrefix) {
  WriteAndSettle(1);
  c->Pending.at(1).Committed = false;  // as if taken back
  // The full walk does not recompute the prefix from zero. advanceCommitted starts at CommittedLSN
  // + 1, here 2, finds no such write and leaves the 1 in place.
  c->refreshCommits();
  EXPECT_EQ(committed(), 1u);
}

TEST_F(ClusterTest, CommitWriteRefusedByAnOldPrimary) {
  struct Case {
    const char* name;
    std::function<void(ClusterTest&)> demote;
  };
  // Each row breaks a different part of CommitWrite's guard: Running, the epoch comparison and the
  // lookup of the primary.
  const Case cases[] = {
      {"stopped", [](ClusterTest& f) { f.c->StopNode("p"); }},
      {"left at the old epoch", [](ClusterTest& f) { ++f.c->Coordinator.Epoch; }},
      {"missing", [](ClusterTest& f) { f.c->Coordinator.PrimaryID = "gone"; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(CommitMode::SyncQuorum);
    WriteAndSettle(1);
    tc.demote(*this);
    const std::size_t queued = c->Queue.size();
    EXPECT_EQ(c->CommitWrite(2), 0u);
    // The refusal comes before the increment. An LSN taken but never entered in Pending would be a
    // hole that the committed prefix could not pass.
    EXPECT_EQ(c->nextLSN, 1u);
    EXPECT_EQ(c->Pending.size(), 1u);
    EXPECT_EQ(c->Reference.writes.size(), 1u);
    EXPECT_EQ(c->Queue.size(), queued);
  }
}

TEST_F(ClusterTest, StaleWriteIsFencedEverywhere) {
  WriteAndSettle(1);
  c->StopNode("p");
  ASSERT_FALSE(c->Promote("r1"));
  c->StartNode("p");
  // StartNode has just given p epoch 2, so the old epoch is put back by hand to model a node that
  // still believes it is primary.
  node("p").Epoch = 1;  // p never heard of epoch 2

  const std::size_t deliveriesBefore = c->Deliveries.size();
  // The result is what got through: (3 members - 1) * 2 = 4 sent, less 4 rejected.
  EXPECT_EQ(c->StaleWrite("p", 1, 9), 0);
  EXPECT_EQ(c->Deliveries.size() - deliveriesBefore, 4u) << "a write and a barrier to each other member";
  EXPECT_EQ(c->RejectedByReason(MessageRejectReason::EpochMismatch), 4);
  // The first write settled at time 3, and StaleWrite runs five ticks of its own so that its
  // messages are delivered before it counts rejections.
  EXPECT_EQ(c->Now, 8u) << "five ticks";
  EXPECT_EQ(disk("p").ReceivedLSN, 2u) << "the node numbers from its own log";
  EXPECT_EQ(disk("p").FlushedLSN, 2u);
  EXPECT_EQ(disk("r1").ReceivedLSN, 1u);
  EXPECT_EQ(disk("r2").ReceivedLSN, 1u);
  EXPECT_EQ(c->Reference.writes.size(), 1u);
  // A stale write changes the sender's own log but not the cluster's pending set or reference
  // history, so it can never be committed.
  EXPECT_EQ(c->Pending.count(2), 0u);

  c->StopNode("p");
  const std::uint64_t now = c->Now;
  // Zero is also the result when every message is fenced, so the unchanged clock is what shows
  // that this call returned early.
  EXPECT_EQ(c->StaleWrite("p", 1, 9), 0);
  EXPECT_EQ(c->Now, now) << "a stopped node sends nothing";
  EXPECT_TRUE(c->Queue.empty());
}

TEST_F(ClusterTest, StaleWriteCountsWhatGetsThrough) {
  // A node at the current epoch is not fenced: all four messages count.
  EXPECT_EQ(c->StaleWrite("r1", 1, 9), 4);
  // r1's log was empty, so it numbered the write 0 + 1 = 1, and p took it as an ordinary entry.
  EXPECT_EQ(disk("p").ReceivedLSN, 1u);
}

// --- Promotion ------------------------------------------------------------------

TEST_F(ClusterTest, PromoteErrorsLeaveEverythingAlone) {
  c->StopNode("r1");
  for (const std::string id : {"r1", "ghost"}) {
    SCOPED_TRACE(id);
    base::Error err = c->Promote(id);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "distsim: cannot promote missing/down node " + id);
    // Promote checks the candidate before it raises the epoch. A refused promotion must not fence
    // messages already in flight.
    EXPECT_EQ(c->Coordinator.Epoch, 1u);
    EXPECT_EQ(c->Coordinator.PrimaryID, "p");
  }
}

TEST_F(ClusterTest, PromoteOpensANewEpochForRunningNodesOnly) {
  StopAndPromote("p", "r1");
  EXPECT_EQ(c->Coordinator.Epoch, 2u);
  EXPECT_EQ(c->Coordinator.PrimaryID, "r1");
  EXPECT_EQ(node("r1").Role, Role::Primary);
  EXPECT_EQ(node("r1").Epoch, 2u);
  EXPECT_EQ(node("r2").Epoch, 2u);
  // The loop over running nodes skips the stopped p. Its role changes because Promote demotes the
  // previous primary separately, while its epoch stays behind.
  EXPECT_EQ(node("p").Role, Role::Replica);
  EXPECT_EQ(node("p").Epoch, 1u) << "until it restarts";
  EXPECT_EQ(c->Coordinator.Members, (std::vector<std::string>{"p", "r1", "r2"}));
  c->StartNode("p");
  EXPECT_EQ(node("p").Epoch, 2u);

  // Here the previous primary is also the candidate, so the demotion step is skipped and r1 keeps
  // its role while the epoch rises from 2 to 3.
  ASSERT_FALSE(c->Promote("r1"));  // again: only a new epoch
  EXPECT_EQ(c->Coordinator.Epoch, 3u);
  EXPECT_EQ(node("r1").Role, Role::Primary);
}

// p takes LSN 2 while cut off from both replicas and stops; r1, promoted,
// never had it. Without promote-discards LSN 2 waits for good and holds the
// committed LSN below every later write; with it the new epoch settles it:
// discarded, marked in every log that joins the epoch (p's copy replaced
// when it restarts), gone from the history, and passed over by the prefix.
TEST_F(ClusterTest, PromoteDiscardsWhatTheNewPrimaryLacks) {
  for (const bool discards : {false, true}) {
    SCOPED_TRACE(discards ? "promote-discards" : "catalogue");
    Make(CommitMode::SyncQuorum);
    // The variant has to be added after Make, which builds a new cluster, and before the promotion
    // that consults it.
    if (discards) c->Variants.Add(VariantID::PromoteDiscards);
    ASSERT_EQ(WriteAndSettle(1), 1u);
    CutLinks("p", "r1");
    CutLinks("p", "r2");
    // p writes LSN 2 to its own log alone. One durable member is below the quorum of 2, so the
    // committed LSN stays at 1.
    ASSERT_EQ(WriteAndSettle(2), 2u);
    StopAndPromote("p", "r1");
    // The cluster-wide counter continues, so r1 issues LSN 3 although its own log ends at 1. r1
    // and r2 form the quorum while p is down.
    ASSERT_EQ(WriteAndSettle(3), 3u);
    c->StartNode("p");
    RestoreLinks("p", "r1");
    RestoreLinks("p", "r2");
    c->TickN(3);
    const PendingCommit& lost = c->Pending.at(2);
    EXPECT_FALSE(lost.Committed);
    EXPECT_TRUE(c->Pending.at(3).Committed);
    if (!discards) {
      // Zero means not discarded. Otherwise the field holds the epoch that settled the write,
      // which is 2 after this promotion.
      EXPECT_EQ(lost.DiscardedBy, 0u);
      EXPECT_EQ(committed(), 1u) << "LSN 2 holds the prefix down";
      EXPECT_EQ(c->Reference.StateAt(3), (BlockState{{1, 1}, {2, 2}, {3, 3}}));
      continue;
    }
    EXPECT_EQ(lost.DiscardedBy, 2u);
    EXPECT_EQ(committed(), 3u) << "the prefix passes over the discarded write";
    EXPECT_EQ(c->Reference.StateAt(3), (BlockState{{1, 1}, {3, 3}}));
    for (const char* id : {"p", "r1", "r2"}) {
      SCOPED_TRACE(id);
      // The discard leaves an entry at LSN 2 rather than removing it, so the mark is looked up by
      // LSN in each log.
      const auto at = std::find_if(disk(id).WAL.begin(), disk(id).WAL.end(), [](const Write& w) { return w.LSN == 2; });
      ASSERT_NE(at, disk(id).WAL.end());
      EXPECT_TRUE(IsDiscardMark(*at)) << "p's own copy too, once it joined the epoch";
      // p missed LSN 3 while it was down; the two that took it show the history.
      if (std::string(id) != "p") {
        EXPECT_EQ(disk(id).StateAt(3), c->Reference.StateAt(3));
      }
    }
    EXPECT_FALSE(c->commitSatisfied(&lost)) << "no acknowledgement commits a discarded write";
  }
}

// --- Recovery ---------------------------------------------------------------------

// p holds LSNs 1..3; r2 was cut off for all of them.
class RecoveryTest : public ClusterTest {
 public:
  // Runs after the base constructor has built the quorum cluster. The three writes commit through
  // p and r1, so committed() is 3 and the clock is at 9. Restoring the links does not send the
  // missed entries again, so r2's log stays empty until a test recovers it.
  RecoveryTest() {
    CutLinks("p", "r2");
    for (std::uint64_t block = 1; block <= 3; ++block) WriteAndSettle(block);
    RestoreLinks("p", "r2");
  }
};

TEST_F(RecoveryTest, RecoverErrors) {
  struct Case {
    const char* name;
    std::function<void(ClusterTest&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"missing replica", [](ClusterTest&) {}, "distsim: missing primary or replica"},
      {"missing primary", [](ClusterTest& f) { f.c->Coordinator.PrimaryID = "gone"; },
       "distsim: missing primary or replica"},
      {"stopped replica", [](ClusterTest& f) { f.c->StopNode("r2"); }, "distsim: primary or replica not running"},
      {"stopped primary", [](ClusterTest& f) { f.c->StopNode("p"); }, "distsim: primary or replica not running"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A row's setup may stop nodes or rename the primary, so each row rebuilds the cluster and
    // repeats the fixture's preparation.
    Make(CommitMode::SyncQuorum);
    CutLinks("p", "r2");
    for (std::uint64_t block = 1; block <= 3; ++block) WriteAndSettle(block);
    tc.setup(*this);
    const std::string id = std::string(tc.name) == "missing replica" ? "ghost" : "r2";
    EXPECT_EQ(c->RecoverReplicaFromPrimary(id, 0, 3).Message(), tc.want);
    // Starts from 1 so that the returned position can be told apart from a plain zero.
    auto [last, err] = c->RecoverReplicaFromPrimaryPartial(id, 1, 3, 5);
    EXPECT_EQ(last, 1u) << "errors come with startExclusive";
    EXPECT_EQ(err.Message(), tc.want);
    EXPECT_EQ(c->RecoverReplicaFromPrimaryReserved(id, 0, 3, 100).Message(), tc.want);
    EXPECT_TRUE(disk("r2").WAL.empty()) << "nothing copied";
  }
}

TEST_F(RecoveryTest, RecoverCopiesTheRangeAndFlushesOnlyWhatArrived) {
  // The start is exclusive and the end inclusive, so LSN 1 is not copied. The end of 9 lies past
  // the primary's log, which stops at 3.
  ASSERT_FALSE(c->RecoverReplicaFromPrimary("r2", 1, 9));
  EXPECT_EQ(disk("r2").WAL, (std::vector<Write>{{2, 2, 2}, {3, 3, 3}}));
  EXPECT_EQ(disk("r2").ReceivedLSN, 3u);
  EXPECT_EQ(disk("r2").FlushedLSN, 3u) << "capped at what the replica received";
}

TEST_F(RecoveryTest, PartialCopiesAtMostMaxWrites) {
  struct Case {
    int maxWrites;
    std::uint64_t wantLast;
  };
  // The limit is tested before each copy, so 0 and -1 both copy nothing and return the start. A
  // limit of 10 ends with the range, at 3.
  for (const Case tc : {Case{1, 1}, Case{2, 2}, Case{10, 3}, Case{0, 0}, Case{-1, 0}}) {
    SCOPED_TRACE(tc.maxWrites);
    // Each row needs an empty log, or the entries copied by the row before would hide a short
    // copy.
    disk("r2") = NewStorage();
    auto [last, err] = c->RecoverReplicaFromPrimaryPartial("r2", 0, 3, tc.maxWrites);
    ASSERT_FALSE(err);
    EXPECT_EQ(last, tc.wantLast);
    EXPECT_EQ(disk("r2").WAL.size(), tc.wantLast);
    EXPECT_EQ(disk("r2").FlushedLSN, tc.wantLast);
  }
}

TEST_F(RecoveryTest, ReservedCopyStopsWhenTheReservationRunsOut) {
  const std::uint64_t start = c->Now;
  // The expiry is compared before each copy and every copy costs one tick. LSN 1 is copied at
  // start and LSN 2 at start + 1, and the check before LSN 3 sees start + 2 and stops.
  base::Error err = c->RecoverReplicaFromPrimaryReserved("r2", 0, 3, start + 2);
  EXPECT_EQ(err.Message(), base::Sprintf("distsim: recovery reservation expired at time %d before LSN 3", start + 2));
  EXPECT_EQ(disk("r2").WAL.size(), 2u);
  EXPECT_EQ(disk("r2").FlushedLSN, 2u) << "what was copied is kept and flushed";
  EXPECT_EQ(c->Now, start + 2) << "one tick per copied write";
}

TEST_F(RecoveryTest, ReservedCopyOfARangeTheLogDoesNotReach) {
  EXPECT_EQ(c->RecoverReplicaFromPrimaryReserved("r2", 0, 5, 1000).Message(),
            "distsim: incomplete recovery range, got 3 want 5");
  // The error reports the gap but does not undo the copy: LSNs 1 to 3 stay and are flushed.
  EXPECT_EQ(disk("r2").FlushedLSN, 3u);
  // The expiry is examined inside the copy loop, which has no iterations here. In the next call
  // the range is empty too, so it fails for stopping at 3 short of 4 and not for its expiry of 0.
  EXPECT_FALSE(c->RecoverReplicaFromPrimaryReserved("r2", 3, 3, 0)) << "an empty range never expires";
  EXPECT_EQ(c->RecoverReplicaFromPrimaryReserved("r2", 3, 4, 0).Message(),
            "distsim: incomplete recovery range, got 3 want 4");
}

TEST_F(RecoveryTest, RebuildLoadsTheSnapshotThenTheTail) {
  disk("p").TakeSnapshot("snap-2", 2);
  WriteAndSettle(4);
  c->StopNode("r2");  // running is not examined by a rebuild
  ASSERT_FALSE(c->RebuildReplicaFromSnapshot("r2", "snap-2", 4));
  const Storage& r2 = disk("r2");
  // LSNs 1 and 2 are covered by the snapshot, so the log holds just the tail above the base, (2,
  // 4].
  EXPECT_EQ(r2.WAL, (std::vector<Write>{{3, 3, 3}, {4, 4, 4}}));
  EXPECT_EQ(r2.ReceivedLSN, 4u);
  EXPECT_EQ(r2.FlushedLSN, 4u);
  EXPECT_EQ(r2.CheckpointLSN, 2u);
  ASSERT_TRUE(r2.BaseSnapshot.has_value());
  EXPECT_EQ(r2.BaseSnapshot->LSN, 2u);
  EXPECT_EQ(r2.StateAt(4), c->Reference.StateAt(4));
  EXPECT_EQ(node("r2").ReplicaState, ReplicaNodeState::InSync) << "a rebuild leaves the recovery state alone";

  // Each rebuild loads the snapshot afresh, which drops what r2 had above it. The flushed mark
  // therefore falls from 4 to 3, the base's 2 plus one copied write.
  auto [last, err] = c->RebuildReplicaFromSnapshotPartial("r2", "snap-2", 4, 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(last, 3u) << "counted from the snapshot's LSN";
  EXPECT_EQ(disk("r2").FlushedLSN, 3u);
  // With no tail copied, the position returned is the snapshot's own LSN, not 0.
  std::tie(last, err) = c->RebuildReplicaFromSnapshotPartial("r2", "snap-2", 4, 0);
  EXPECT_EQ(last, 2u);
}

TEST_F(RecoveryTest, RebuildErrors) {
  EXPECT_EQ(c->RebuildReplicaFromSnapshot("r2", "nope", 3).Message(), "distsim: snapshot nope missing");
  // Both the node and the snapshot are missing here. The node is checked first and decides the
  // message.
  EXPECT_EQ(c->RebuildReplicaFromSnapshot("ghost", "nope", 3).Message(), "distsim: missing primary or replica");
  auto [last, err] = c->RebuildReplicaFromSnapshotPartial("r2", "nope", 3, 1);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(err.Message(), "distsim: snapshot nope missing");
  std::tie(last, err) = c->RebuildReplicaFromSnapshotPartial("ghost", "nope", 3, 1);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(err.Message(), "distsim: missing primary or replica");
  EXPECT_TRUE(disk("r2").WAL.empty());
}

TEST_F(RecoveryTest, RebuildingThePrimaryFromItsOwnSnapshotKeepsItsTail) {
  disk("p").TakeSnapshot("snap-1", 1);
  // Source and target are the same storage. The snapshot and the tail, LSNs 2 and 3, are copied
  // out before loading replaces the log, otherwise the tail would be lost.
  ASSERT_FALSE(c->RebuildReplicaFromSnapshot("p", "snap-1", 3));
  EXPECT_EQ(disk("p").StateAt(3), c->Reference.StateAt(3));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the check
  // passed.
  EXPECT_FALSE(c->AssertCommittedRecoverable("p"));
}

TEST_F(RecoveryTest, CatchUpWithEscalationTable) {
  // committed is 3; r2 has flushed nothing. MaxCatchupAttempts is 3.
  struct Case {
    const char* name;
    int attemptsBefore;
    std::function<void(ClusterTest&)> setup;
    int batchSize;
    bool want;
    ReplicaNodeState wantState;
    int wantAttempts;
  };
  const auto none = [](ClusterTest&) {};
  // The target is 3 in every row. A batch of 3 reaches it and clears the counter, while a batch of
  // 1 stops at LSN 1 and adds an attempt. With 2 attempts before, that makes 3, which meets the
  // limit and escalates at once.
  const Case cases[] = {
      {"already caught up", 2, [](ClusterTest& f) { EXPECT_FALSE(f.c->RecoverReplicaFromPrimary("r2", 0, 3)); }, 1, true,
       ReplicaNodeState::InSync, 0},
      {"attempt reaches the committed LSN", 2, none, 3, true, ReplicaNodeState::InSync, 0},
      {"short attempt below the limit", 0, none, 1, false, ReplicaNodeState::CatchingUp, 1},
      {"short attempt reaching the limit", 2, none, 1, false, ReplicaNodeState::NeedsRebuild, 3},
      {"failed attempt below the limit", 0, [](ClusterTest& f) { f.c->StopNode("p"); }, 3, false,
       ReplicaNodeState::NeedsRebuild /*unchanged*/, 1},
      {"failed attempt reaching the limit", 2, [](ClusterTest& f) { f.c->StopNode("r2"); }, 3, false,
       ReplicaNodeState::NeedsRebuild, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(CommitMode::SyncQuorum);
    CutLinks("p", "r2");
    for (std::uint64_t block = 1; block <= 3; ++block) WriteAndSettle(block);
    // Set after Make, because a new cluster comes with the default limit of 10.
    c->MaxCatchupAttempts = 3;
    // Starting from "NeedsRebuild" shows which rows leave the state alone.
    node("r2").ReplicaState = ReplicaNodeState::NeedsRebuild;
    node("r2").CatchupAttempts = tc.attemptsBefore;
    tc.setup(*this);
    EXPECT_EQ(c->CatchUpWithEscalation("r2", tc.batchSize), tc.want);
    EXPECT_EQ(node("r2").ReplicaState, tc.wantState);
    EXPECT_EQ(node("r2").CatchupAttempts, tc.wantAttempts);
  }
}

TEST_F(RecoveryTest, CatchUpFailureLeavesTheStateAlone) {
  node("r2").ReplicaState = ReplicaNodeState::CatchingUp;
  c->StopNode("r2");
  EXPECT_FALSE(c->CatchUpWithEscalation("r2", 5));
  // CatchingUp was set by the test, not by the failed attempt. Together with the table row that
  // keeps NeedsRebuild, this shows that a failure below the limit writes no state, though it still
  // adds an attempt.
  EXPECT_EQ(node("r2").ReplicaState, ReplicaNodeState::CatchingUp);
  EXPECT_EQ(node("r2").CatchupAttempts, 1);
}

TEST_F(RecoveryTest, ChasingAMovingTailEscalatesOnTheLastAllowedAttempt) {
  c->MaxCatchupAttempts = 3;
  const ReplicaNodeState want[] = {ReplicaNodeState::CatchingUp, ReplicaNodeState::CatchingUp,
                                   ReplicaNodeState::NeedsRebuild};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Each attempt copies one write while three more are committed between attempts. r2 reaches 1
    // of 3, then 2 of 6, then 3 of 9, so the gap widens until the third attempt meets the limit.
    EXPECT_FALSE(c->CatchUpWithEscalation("r2", 1));
    EXPECT_EQ(node("r2").ReplicaState, want[attempt]);
    EXPECT_EQ(node("r2").CatchupAttempts, attempt + 1);
    // The links are cut while writing so that normal shipping does not hand r2 the new entries and
    // only catch-up moves it forward.
    CutLinks("p", "r2");
    for (std::uint64_t block = 0; block < 3; ++block) WriteAndSettle(block);
    RestoreLinks("p", "r2");
  }
  // A rebuild closes the gap; the next attempt finds it closed.
  disk("p").TakeSnapshot("s", committed());
  ASSERT_FALSE(c->RebuildReplicaFromSnapshot("r2", "s", committed()));
  // The rebuild moved the flushed mark up to the committed LSN but left the state and counter
  // alone. This attempt copies nothing; it finds the gap closed and resets both.
  EXPECT_TRUE(c->CatchUpWithEscalation("r2", 1));
  EXPECT_EQ(node("r2").ReplicaState, ReplicaNodeState::InSync);
  EXPECT_EQ(node("r2").CatchupAttempts, 0);
}

TEST_F(ClusterTest, AssertCommittedRecoverable) {
  CutLinks("p", "r2");
  WriteAndSettle(1);
  RestoreLinks("p", "r2");
  // Gives r2 LSN 1 without LSN 2, so the message below shows one matching block and one missing
  // block.
  ASSERT_FALSE(c->RecoverReplicaFromPrimary("r2", 0, 1));
  CutLinks("p", "r2");
  WriteAndSettle(2);  // committed through r1; r2 misses it
  ASSERT_EQ(committed(), 2u);
  EXPECT_EQ(c->AssertCommittedRecoverable("r2").Message(),
            "distsim: node r2 mismatch at committed LSN 2: got=map[1:1] want=map[1:1 2:2]");
  EXPECT_EQ(c->AssertCommittedRecoverable("ghost").Message(), "distsim: missing node ghost");

  // An uncommitted write above the committed LSN is outside the comparison.
  disk("r1").AppendWrite(Write{50, 1, 50});
  c->StopNode("r1");  // running is not examined
  // The comparison takes both states at committed LSN 2. The extra LSN 50 rewrites block 1 on r1,
  // so comparing the whole log would report a mismatch.
  EXPECT_FALSE(c->AssertCommittedRecoverable("r1"));
}

}  // namespace
}  // namespace distsim
