// The random explorer, driven by scripted draws: each event kind must make
// exactly the draws, with exactly the bounds, that the walk of a seed depends
// on, write its detail text, and act on the cluster; the invariant checks must
// name the violation a seed meets; and a seed must replay to the same run.
#include "distsim/explorer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace distsim {
namespace {

// Hands out a fixed list of draws and records the bound of every draw asked
// for, so a case can check both what was drawn and in what order.
class ScriptedDraws final : public RandomDraws {
 public:
  explicit ScriptedDraws(std::vector<int> script) : script_(std::move(script)) {}

  int Intn(int n) override {
    bounds.push_back(n);
    if (next_ >= script_.size()) {
      ADD_FAILURE() << "draw " << next_ << " (bound " << n << ") is past the end of the script";
      return 0;
    }
    const int v = script_[next_++];
    if (v < 0 || v >= n) {
      ADD_FAILURE() << "scripted draw " << v << " is outside [0, " << n << ")";
      return 0;
    }
    return v;
  }

  // Every scripted draw was used.
  bool Spent() const { return next_ == script_.size(); }

  std::vector<int> bounds;

 private:
  std::vector<int> script_;
  std::size_t next_ = 0;
};

NodeModel& node(Cluster& c, const std::string& id) {
  NodeModel* n = c.findNode(id);
  if (n == nullptr) {
    ADD_FAILURE() << "missing node " << id;
    std::abort();
  }
  return *n;
}

// Setup vocabulary: each leaves the three-node cluster p; r1, r2 in a
// situation an event kind must tell apart.

// A write that has had the three ticks a healthy cluster needs to commit it.
void settledWrite(Cluster& c, std::uint64_t block = 4) {
  c.CommitWrite(block);
  c.TickN(3);
}

// LSN 1 committed through r1 alone: r2's link from p was cut, so r2 lags.
void r2Lags(Cluster& c) {
  c.Disconnect("p", "r2");
  settledWrite(c);
  c.Connect("p", "r2");
}

void onlyPrimaryMember(Cluster& c) { c.Coordinator.Members = {"p"}; }
void noMembers(Cluster& c) { c.Coordinator.Members.clear(); }

// Whether the one-way link from -> to is up; never creates a link entry.
bool linkUp(const Cluster& c, const std::string& from, const std::string& to) {
  auto outgoing = c.Links.find(from);
  if (outgoing == c.Links.end()) return false;
  auto link = outgoing->second.find(to);
  return link != outgoing->second.end() && link->second;
}

// A one-line text of everything a run can change in a cluster, so two runs
// can be compared whole.
std::string fingerprint(const Cluster& c) {
  std::string out = base::Sprintf("now=%d next=%d coord=%+v pending=%+v deliveries=%d rejected=%d queue=%d", c.Now,
                                  c.nextLSN, c.Coordinator, c.Pending, c.Deliveries.size(), c.Rejected.size(),
                                  c.Queue.size());
  for (const auto& [id, n] : c.Nodes) {
    std::vector<std::string> snaps;
    for (const auto& [snapID, snap] : n.Storage.Snapshots) snaps.push_back(snapID);
    out += base::Sprintf(" | %s %s epoch=%d running=%t %s wal=%v recv=%d flushed=%d snaps=%v", id, n.Role, n.Epoch,
                         n.Running, n.ReplicaState, n.Storage.WAL, n.Storage.ReceivedLSN, n.Storage.FlushedLSN,
                         snaps);
  }
  return out;
}

TEST(RandomStepTest, EventsDrawAndDescribe) {
  struct Case {
    std::string name;
    std::function<void(Cluster&)> setup;  // may be empty
    std::vector<int> script;
    std::vector<int> wantBounds;
    RandomEvent wantEvent;
    std::string wantDetail;
    std::string wantErr;                        // empty: no error
    std::function<void(Cluster&)> check;        // may be empty; EXPECTs on the result
  };
  const Case cases[] = {
      {"commit_write", nullptr, {0, 6}, {10, 8}, RandomEvent::CommitWrite, "block=7 lsn=1", "",
       [](Cluster& c) {
         EXPECT_EQ(c.nextLSN, 1u);
         EXPECT_EQ(c.Pending.count(1), 1u);
       }},
      {"commit_write refused without a running primary", [](Cluster& c) { c.StopNode("p"); }, {0, 0}, {10, 8},
       RandomEvent::CommitWrite, "block=1 lsn=0", "", [](Cluster& c) { EXPECT_EQ(c.nextLSN, 0u); }},
      {"tick", nullptr, {1, 2}, {10, 3}, RandomEvent::Tick, "ticks=3", "",
       [](Cluster& c) { EXPECT_EQ(c.Now, 3u); }},
      {"disconnect cuts one direction", nullptr, {2, 1, 2}, {10, 3, 3}, RandomEvent::Disconnect, "r1->r2", "",
       [](Cluster& c) {
         EXPECT_FALSE(linkUp(c, "r1", "r2"));
         EXPECT_TRUE(linkUp(c, "r2", "r1"));
       }},
      {"disconnect with equal draws takes the first other member", nullptr, {2, 1, 1}, {10, 3, 3},
       RandomEvent::Disconnect, "r1->p", "", [](Cluster& c) { EXPECT_FALSE(linkUp(c, "r1", "p")); }},
      {"disconnect with equal draws on the first member", nullptr, {2, 0, 0}, {10, 3, 3}, RandomEvent::Disconnect,
       "p->r1", "", nullptr},
      {"reconnect restores one direction", [](Cluster& c) { c.Disconnect("p", "r1"); }, {3, 0, 1}, {10, 3, 3},
       RandomEvent::Reconnect, "p->r1", "", [](Cluster& c) { EXPECT_TRUE(linkUp(c, "p", "r1")); }},
      {"stop_node", nullptr, {4, 2}, {10, 3}, RandomEvent::StopNode, "r2", "",
       [](Cluster& c) { EXPECT_FALSE(node(c, "r2").Running); }},
      {"stop_node without members draws nothing more", noMembers, {4}, {10}, RandomEvent::StopNode, "", "",
       [](Cluster& c) { EXPECT_TRUE(node(c, "p").Running); }},
      {"start_node joins the current epoch",
       [](Cluster& c) {
         c.StopNode("r1");
         c.Coordinator.Epoch = 3;
       },
       {5, 1}, {10, 3}, RandomEvent::StartNode, "r1", "",
       [](Cluster& c) {
         EXPECT_TRUE(node(c, "r1").Running);
         EXPECT_EQ(node(c, "r1").Epoch, 3u);
       }},
      {"promote while the primary runs", nullptr, {6}, {10}, RandomEvent::Promote, "primary_still_running", "",
       [](Cluster& c) { EXPECT_EQ(c.Coordinator.Epoch, 1u); }},
      {"promote with every node down",
       [](Cluster& c) {
         c.StopNode("p");
         c.StopNode("r1");
         c.StopNode("r2");
       },
       {6}, {10}, RandomEvent::Promote, "no_candidate", "", [](Cluster& c) { EXPECT_EQ(c.Coordinator.Epoch, 1u); }},
      {"promote draws among the up-to-date nodes",
       [](Cluster& c) {
         settledWrite(c);
         c.StopNode("p");
       },
       {6, 1}, {10, 2}, RandomEvent::Promote, "r2", "",
       [](Cluster& c) {
         EXPECT_EQ(c.Coordinator.PrimaryID, "r2");
         EXPECT_EQ(c.Coordinator.Epoch, 2u);
       }},
      {"promote skips a lagging replica and still draws from one candidate",
       [](Cluster& c) {
         r2Lags(c);
         c.StopNode("p");
       },
       {6, 0}, {10, 1}, RandomEvent::Promote, "r1", "",
       [](Cluster& c) { EXPECT_EQ(c.Coordinator.PrimaryID, "r1"); }},
      {"take_snapshot without a running primary", [](Cluster& c) { c.StopNode("p"); }, {7}, {10},
       RandomEvent::TakeSnapshot, "no_primary", "", nullptr},
      {"take_snapshot at the committed lsn", [](Cluster& c) { settledWrite(c); }, {7}, {10},
       RandomEvent::TakeSnapshot, "snap-p-1@1", "",
       [](Cluster& c) {
         const auto& snaps = node(c, "p").Storage.Snapshots;
         ASSERT_EQ(snaps.count("snap-p-1"), 1u);
         EXPECT_EQ(snaps.at("snap-p-1").LSN, 1u);
       }},
      {"catchup without replicas", onlyPrimaryMember, {8}, {10}, RandomEvent::Catchup, "no_replica", "", nullptr},
      {"catchup of a stopped replica", [](Cluster& c) { c.StopNode("r1"); }, {8, 0}, {10, 2}, RandomEvent::Catchup,
       "r1:down", "", nullptr},
      {"catchup without a gap", nullptr, {8, 0}, {10, 2}, RandomEvent::Catchup, "r1:no_gap", "", nullptr},
      {"catchup closes the gap", r2Lags, {8, 1}, {10, 2}, RandomEvent::Catchup, "r2:1..1", "",
       [](Cluster& c) { EXPECT_EQ(node(c, "r2").Storage.FlushedLSN, 1u); }},
      {"catchup fails while the primary is stopped",
       [](Cluster& c) {
         r2Lags(c);
         c.StopNode("p");
       },
       {8, 1}, {10, 2}, RandomEvent::Catchup, "r2:1..1", "distsim: primary or replica not running",
       [](Cluster& c) { EXPECT_EQ(node(c, "r2").Storage.FlushedLSN, 0u); }},
      {"rebuild without replicas", onlyPrimaryMember, {9}, {10}, RandomEvent::Rebuild, "no_replica", "", nullptr},
      {"rebuild without a running primary", [](Cluster& c) { c.StopNode("p"); }, {9, 0}, {10, 2},
       RandomEvent::Rebuild, "r1:unavailable", "", nullptr},
      {"rebuild of a stopped replica", [](Cluster& c) { c.StopNode("r2"); }, {9, 1}, {10, 2}, RandomEvent::Rebuild,
       "r2:unavailable", "", nullptr},
      {"rebuild without a snapshot", nullptr, {9, 0}, {10, 2}, RandomEvent::Rebuild, "r1:no_snapshot", "", nullptr},
      {"rebuild draws from one snapshot",
       [](Cluster& c) {
         r2Lags(c);
         node(c, "p").Storage.TakeSnapshot("snap-p-1", 1);
       },
       {9, 1, 0}, {10, 2, 1}, RandomEvent::Rebuild, "r2:snap-p-1->1", "",
       [](Cluster& c) {
         EXPECT_EQ(node(c, "r2").Storage.FlushedLSN, 1u);
         EXPECT_FALSE(c.AssertCommittedRecoverable("r2"));
       }},
      {"rebuild draws among snapshots in ascending id order",
       [](Cluster& c) {
         r2Lags(c);
         node(c, "p").Storage.TakeSnapshot("snap-b", 1);
         node(c, "p").Storage.TakeSnapshot("snap-a", 0);
       },
       {9, 1, 1}, {10, 2, 2}, RandomEvent::Rebuild, "r2:snap-b->1", "",
       [](Cluster& c) { EXPECT_EQ(node(c, "r2").Storage.BaseSnapshot->ID, "snap-b"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    if (tc.setup) tc.setup(*c);
    ScriptedDraws draws(tc.script);

    auto [step, err] = RunExplorerStep(*c, draws, 7);

    EXPECT_EQ(draws.bounds, tc.wantBounds);
    EXPECT_TRUE(draws.Spent());
    EXPECT_EQ(step.Step, 7);
    EXPECT_EQ(step.Event, tc.wantEvent);
    EXPECT_EQ(step.Detail, tc.wantDetail);
    EXPECT_EQ(err ? err.Message() : "", tc.wantErr);
    if (tc.check) tc.check(*c);
  }
}

TEST(RandomStepTest, PromotableNodesHoldTheCommittedHistory) {
  auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
  EXPECT_EQ(PromotableNodes(*c), (std::vector<std::string>{"p", "r1", "r2"}));

  r2Lags(*c);  // r2 is not flushed to the committed lsn
  EXPECT_EQ(PromotableNodes(*c), (std::vector<std::string>{"p", "r1"}));

  // r1 is flushed far enough but holds another value for block 4.
  Storage& r1 = node(*c, "r1").Storage;
  r1 = NewStorage();
  r1.AppendWrite(Write{1, 4, 99});
  r1.AdvanceFlush(1);
  EXPECT_EQ(PromotableNodes(*c), (std::vector<std::string>{"p"}));

  c->StopNode("p");
  EXPECT_TRUE(PromotableNodes(*c).empty());
}

TEST(RandomInvariantsTest, ViolationsNameWhatBroke) {
  struct Case {
    std::string name;
    std::function<void(Cluster&)> setup;
    std::string want;  // empty: no violation
  };
  const Case cases[] = {
      {"fresh cluster", nullptr, ""},
      {"committed write", [](Cluster& c) { settledWrite(c); }, ""},
      // Several entries above the prefix: the lowest is named, whatever order
      // they were marked in.
      {"committed above the prefix",
       [](Cluster& c) {
         for (int i = 0; i < 5; ++i) c.CommitWrite(1);
         c.Pending[5].Committed = true;
         c.Pending[3].Committed = true;
       },
       "pending lsn 3 marked committed above coordinator committed lsn 0"},
      {"primary lost committed data",
       [](Cluster& c) {
         settledWrite(c, 4);
         node(c, "p").Storage = NewStorage();
       },
       "primary p mismatch at committed lsn 1: got=map[] want=map[4:1]"},
      {"a stale primary is not judged",
       [](Cluster& c) {
         settledWrite(c, 4);
         node(c, "p").Storage = NewStorage();
         node(c, "p").Epoch = 0;
       },
       ""},
      {"a stopped primary is not judged",
       [](Cluster& c) {
         settledWrite(c, 4);
         node(c, "p").Storage = NewStorage();
         c.StopNode("p");
       },
       ""},
      {"a missing primary is not judged", [](Cluster& c) { c.Coordinator.PrimaryID = "gone"; }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"});
    if (tc.setup) tc.setup(*c);
    base::Error err = AssertClusterInvariants(*c);
    EXPECT_EQ(err ? err.Message() : "", tc.want);
  }
}

// Write 2 is made while p's links to both replicas are cut and they come
// back only after its barriers were due, so it never commits; write 3 then
// commits above it and the run stops at the tick that committed it.
TEST(RandomScenarioTest, LostWriteBelowACommittedOneEndsTheRun) {
  ScriptedDraws draws({
      0, 0,     // 0 commit_write block=1 lsn=1
      1, 2,     // 1 tick ticks=3: lsn 1 commits
      2, 0, 1,  // 2 disconnect p->r1
      2, 0, 2,  // 3 disconnect p->r2
      0, 1,     // 4 commit_write block=2 lsn=2
      1, 1,     // 5 tick ticks=2: its write and barriers are fenced
      3, 0, 1,  // 6 reconnect p->r1
      3, 0, 2,  // 7 reconnect p->r2
      0, 2,     // 8 commit_write block=3 lsn=3
      1, 2,     // 9 tick ticks=3: lsn 3 commits above lsn 2
  });
  // The observer sees each step's draws, what its ticks delivered or fenced,
  // and the violation as a value at the step that found it.
  struct Watch final : StepObserver {
    std::vector<std::vector<int>> draws;
    std::vector<std::vector<std::string>> fenced;  // "kind:reason" per step
    std::vector<int> violatedAt;
    void OnStep(const StepReport& r) override {
      draws.emplace_back(r.Draws.begin(), r.Draws.end());
      std::vector<std::string> f;
      for (const DeliveryResult& d : r.Deliveries) {
        if (!d.Accepted) f.push_back(d.Msg.Kind.String() + ":" + d.Reason.String());
      }
      fenced.push_back(std::move(f));
      if (r.Violated != nullptr) violatedAt.push_back(r.Step.Step);
    }
  } watch;
  auto [result, err] = RunExplorerFromDraws(7, 20, draws, &watch);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "seed=7 step=9 event=tick detail=ticks=3: "
            "pending lsn 3 marked committed above coordinator committed lsn 1");
  ASSERT_TRUE(result->Violated.has_value());
  EXPECT_EQ(result->Violated->Of, &kCommittedPrefix);
  EXPECT_EQ(result->Violated->Guards(), Property::CommitsInLogOrder);
  EXPECT_EQ(result->Violated->Index, 9);
  EXPECT_EQ(result->Violated->LSN, 3u);
  EXPECT_EQ(result->Violated->CommittedLSN, 1u);
  EXPECT_FALSE(result->StepFailed);
  EXPECT_EQ(watch.violatedAt, std::vector<int>{9});
  ASSERT_EQ(watch.draws.size(), 10u);
  EXPECT_EQ(watch.draws[2], (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(watch.draws[9], (std::vector<int>{1, 2}));
  EXPECT_EQ(watch.fenced[5], (std::vector<std::string>{"write:link_down", "write:link_down", "barrier:link_down",
                                                       "barrier:link_down"}));
  EXPECT_TRUE(watch.fenced[9].empty());
  ASSERT_TRUE(err.Cause());
  EXPECT_EQ(err.Cause().Message(), "pending lsn 3 marked committed above coordinator committed lsn 1");
  EXPECT_TRUE(draws.Spent());

  ASSERT_EQ(result->Steps.size(), 10u);
  EXPECT_EQ(base::Sprintf("%v", result->Steps[4]), "{4 commit_write block=2 lsn=2}");
  EXPECT_EQ(base::Sprintf("%v", result->Steps.back()), "{9 tick ticks=3}");
  EXPECT_EQ(result->Seed, 7);
  EXPECT_FALSE(result->Cluster->Pending.at(2).Committed);
  EXPECT_EQ(result->Cluster->Coordinator.CommittedLSN, 1u);
}

// A step error ends the run as it is, without the seed prefix, and the
// failing step stays in the log with its detail.
TEST(RandomScenarioTest, CatchupWithPrimaryStoppedEndsTheRun) {
  ScriptedDraws draws({
      2, 0, 2,  // 0 disconnect p->r2
      0, 0,     // 1 commit_write block=1 lsn=1
      1, 2,     // 2 tick ticks=3: committed through r1
      4, 0,     // 3 stop_node p
      8, 1,     // 4 catchup r2:1..1 fails
  });
  auto [result, err] = RunExplorerFromDraws(11, 20, draws);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "distsim: primary or replica not running");
  EXPECT_TRUE(result->StepFailed) << "a refused step is not a violation";
  EXPECT_FALSE(result->Violated.has_value());
  ASSERT_TRUE(result->Refusal.has_value());
  EXPECT_EQ(result->Refusal->Text(), "catch-up of r2 refused: primary p is stopped");
  EXPECT_TRUE(draws.Spent());
  ASSERT_EQ(result->Steps.size(), 5u);
  EXPECT_EQ(base::Sprintf("%+v", result->Steps.back()), "{Step:4 Event:catchup Detail:r2:1..1}");
}

TEST(RandomScenarioTest, ZeroStepsChecksTheFreshCluster) {
  auto [result, err] = RunExplorer(5, 0);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(result->Steps.empty());
  EXPECT_FALSE(result->Violated.has_value());
  EXPECT_FALSE(result->StepFailed);
  ASSERT_NE(result->Cluster, nullptr);
  EXPECT_EQ(result->Cluster->Coordinator.Members, (std::vector<std::string>{"p", "r1", "r2"}));
  EXPECT_EQ(result->Cluster->Protocol.Version, ProtocolVersion::V2);
}

TEST(RandomScenarioTest, SameSeedReplaysTheSameRun) {
  for (const std::int64_t seed : {1, 34, 505}) {
    SCOPED_TRACE(seed);
    auto [first, firstErr] = RunExplorer(seed, 60);
    auto [second, secondErr] = RunExplorer(seed, 60);
    EXPECT_EQ(firstErr ? firstErr.Message() : "", secondErr ? secondErr.Message() : "");
    EXPECT_EQ(first->Steps.size(), 60u);
    EXPECT_EQ(base::Sprintf("%v", first->Steps), base::Sprintf("%v", second->Steps));
    EXPECT_EQ(fingerprint(*first->Cluster), fingerprint(*second->Cluster));
  }
  // A different seed takes another walk.
  auto [a, aErr] = RunExplorer(1, 60);
  auto [b, bErr] = RunExplorer(2, 60);
  EXPECT_NE(base::Sprintf("%v", a->Steps), base::Sprintf("%v", b->Steps));
}

}  // namespace
}  // namespace distsim
