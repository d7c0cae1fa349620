// The variants' rules in the cluster model, each beside the catalogue's rule
// on the same small cluster: what the switch changes and that nothing
// changes without it. Seeds that each variant fixes are in
// explore/variant_test.cc.
#include "distsim/variant.h"

#include <gtest/gtest.h>

#include "distsim/cluster.h"

namespace distsim {
namespace {

// A quorum cluster p, {r1, r2} with two writes that reached no replica.
struct TwoWrites {
  std::unique_ptr<Cluster> c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  explicit TwoWrites(VariantSet v) {
    c->Variants = v;
    c->Disconnect("p", "r1");
    c->Disconnect("p", "r2");
    c->CommitWrite(1);
    c->CommitWrite(2);
    c->TickN(3);  // every message fenced
    c->Connect("p", "r1");
    c->Connect("p", "r2");
  }
  void Ack(std::uint64_t lsn, const std::string& id) {
    c->Pending[lsn].DurableOn[id] = true;
    c->refreshCommits();
  }
};

TEST(CommitInOrder, MarksNothingAboveAnUncommittedWrite) {
  TwoWrites catalogue({});
  TwoWrites inOrder(VariantSet().Add(VariantID::CommitInOrder));
  catalogue.Ack(2, "r1");
  inOrder.Ack(2, "r1");
  EXPECT_TRUE(catalogue.c->Pending[2].Committed);  // the catalogue's rule: each write alone
  EXPECT_FALSE(inOrder.c->Pending[2].Committed);
  EXPECT_EQ(catalogue.c->Coordinator.CommittedLSN, 0u);
  EXPECT_EQ(inOrder.c->Coordinator.CommittedLSN, 0u);
  EXPECT_EQ(inOrder.c->HighestMarkedCommitted(), 0u);
  inOrder.Ack(1, "r2");
  EXPECT_TRUE(inOrder.c->Pending[1].Committed);
  EXPECT_TRUE(inOrder.c->Pending[2].Committed);
  EXPECT_EQ(inOrder.c->Coordinator.CommittedLSN, 2u);
}

TEST(ResendUnacked, ATickSendsAgainWhatNoReplicaAcknowledged) {
  TwoWrites catalogue({});
  TwoWrites resend(VariantSet().Add(VariantID::ResendUnacked));
  catalogue.c->TickN(5);
  resend.c->TickN(5);
  EXPECT_EQ(catalogue.c->Coordinator.CommittedLSN, 0u);
  EXPECT_EQ(resend.c->Coordinator.CommittedLSN, 2u);
  EXPECT_TRUE(resend.c->Pending[1].DurableOn["r1"]);
  EXPECT_TRUE(resend.c->Pending[2].DurableOn["r2"]);
  // Nothing is sent twice while a copy is on the way, and nothing once committed.
  const std::size_t sent = resend.c->Deliveries.size();
  resend.c->TickN(5);
  EXPECT_EQ(resend.c->Deliveries.size(), sent);
}

TEST(PromoteComplete, RefusesACandidateThatLacksACommittedWrite) {
  for (const bool variant : {false, true}) {
    SCOPED_TRACE(variant);
    auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    if (variant) c->Variants.Add(VariantID::PromoteComplete);
    c->Disconnect("p", "r1");
    c->CommitWrite(1);
    c->TickN(3);  // committed on p and r2; r1 lacks it
    ASSERT_EQ(c->Coordinator.CommittedLSN, 1u);
    c->StopNode("p");
    const base::Error err = c->Promote("r1");
    if (!variant) {
      EXPECT_FALSE(err);
      continue;
    }
    EXPECT_EQ(err.Message(), "distsim: cannot promote r1: it lacks committed LSN 1");
    EXPECT_EQ(c->Coordinator.Epoch, 1u);
    EXPECT_EQ(c->Coordinator.PrimaryID, "p");
    EXPECT_FALSE(c->Promote("r2"));
  }
}

TEST(BarrierHoldsPrefix, ABarrierWaitsForTheHoleBelowItsTarget) {
  for (const bool variant : {false, true}) {
    SCOPED_TRACE(variant);
    auto c = NewCluster(CommitMode::SyncAll, "p", {"r1"});
    if (variant) c->Variants.Add(VariantID::BarrierHoldsPrefix);
    c->Disconnect("p", "r1");
    c->CommitWrite(1);
    c->TickN(3);  // LSN 1 never reaches r1
    c->Connect("p", "r1");
    c->CommitWrite(2);
    c->TickN(3);
    // The catalogue flushes r1 past its hole and counts it for LSN 2.
    EXPECT_EQ(c->Nodes["r1"].Storage.FlushedLSN, variant ? 0u : 2u);
    EXPECT_EQ(c->Pending[2].Committed, !variant);
  }
}

}  // namespace
}  // namespace distsim
