// The fingerprint is what an exhaustive search trusts to tell states apart,
// and the decoded bytes are what it expands: a field the encoding forgets
// merges states that behave differently (and hides failures), and a decoded
// cluster that behaves otherwise than its original searches another model.
// So: every field of the state is changed in turn and must change the
// fingerprint; history that is not state must not; and decoded clusters are
// walked side by side with their originals, as are copies made in place,
// under the default protocol and under each variant.
#include "distsim/fingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/rand.h"
#include "distsim/explorer.h"

namespace distsim {
namespace {

// The fingerprint of the explorer's starting cluster: its bytes are those
// of every default search's first state, and must not move.
constexpr std::uint64_t kExplorerStartFingerprint = 2633544814060399571ull;

std::string bytesOf(const Cluster& c) {
  std::string out;
  EncodeState(c, out);
  return out;
}

std::string futureBytesOf(const Cluster& c) {
  std::string out;
  EncodeState(c, out, StateIdentity::Explorer);
  return out;
}

// A cluster with something in every field: writes committed and in flight,
// a barrier waiting, a cut link, a stopped node, snapshots on the primary,
// a rebuilt replica with a base snapshot, a reference snapshot.
std::unique_ptr<Cluster> busyCluster() {
  auto c = NewExplorerCluster();
  c->CommitWrite(3);
  c->TickN(3);
  c->CommitWrite(5);
  c->Primary()->Storage.TakeSnapshot("snap-p-1", 1);
  c->Reference.TakeSnapshot(1);
  if (base::Error err = c->RebuildReplicaFromSnapshot("r2", "snap-p-1", 1)) ADD_FAILURE() << err.Message();
  c->Disconnect("p", "r1");
  c->CommitWrite(7);
  c->Tick();
  c->StopNode("r2");
  c->Nodes["r1"].CatchupAttempts = 2;
  return c;
}

TEST(Fingerprint, EqualStatesHashEqualWhateverTheirHistory) {
  const auto a = busyCluster();
  const Cluster copy = *a;
  EXPECT_EQ(Fingerprint(copy), Fingerprint(*a));

  // The same state by another way: a stale message fenced on the way, a
  // link cut and restored. The logs of what happened differ; the state not.
  auto b = NewExplorerCluster();
  auto c = NewExplorerCluster();
  Message stale;
  stale.Kind = MessageKind::Write;
  stale.From = "r1";
  stale.To = "r2";
  stale.Epoch = 0;
  stale.Write = Write{9, 1, 9};
  c->InjectMessage(stale, 1);
  c->Disconnect("p", "r2");
  c->Connect("p", "r2");
  b->Tick();
  c->Tick();
  ASSERT_EQ(c->Rejected.size(), 1u);
  ASSERT_TRUE(b->Rejected.empty());
  EXPECT_EQ(bytesOf(*b), bytesOf(*c));
  EXPECT_EQ(Fingerprint(*b), Fingerprint(*c));

  Cluster decoded;
  ASSERT_FALSE(DecodeState(bytesOf(*a), decoded));
  EXPECT_EQ(bytesOf(decoded), bytesOf(*a));
  EXPECT_EQ(Fingerprint(decoded), Fingerprint(*a));
}

TEST(Fingerprint, EveryFieldOfTheStateMatters) {
  const auto base = busyCluster();
  ASSERT_FALSE(base->Queue.empty());
  ASSERT_TRUE(base->Nodes["r2"].Storage.BaseSnapshot.has_value());
  ASSERT_FALSE(base->Pending.empty());
  const std::vector<std::pair<std::string, std::function<void(Cluster&)>>> changes = {
      {"Now", [](Cluster& c) { ++c.Now; }},
      {"Coordinator.Epoch", [](Cluster& c) { ++c.Coordinator.Epoch; }},
      {"Coordinator.PrimaryID", [](Cluster& c) { c.Coordinator.PrimaryID = "r1"; }},
      {"Coordinator.Mode", [](Cluster& c) { c.Coordinator.Mode = CommitMode::SyncAll; }},
      {"Coordinator.Members order", [](Cluster& c) { std::swap(c.Coordinator.Members[1], c.Coordinator.Members[2]); }},
      {"Coordinator.Members size", [](Cluster& c) { c.Coordinator.Members.push_back("r3"); }},
      {"Coordinator.CommittedLSN", [](Cluster& c) { ++c.Coordinator.CommittedLSN; }},
      {"Reference write", [](Cluster& c) { c.Reference.writes[0].Block = 8; }},
      {"Reference writes", [](Cluster& c) { c.Reference.writes.pop_back(); }},
      {"Reference snapshot", [](Cluster& c) { c.Reference.snapshots[1].State[1] = 1; }},
      {"Protocol", [](Cluster& c) { c.Protocol.Version = ProtocolVersion::V1; }},
      {"node key", [](Cluster& c) { c.Nodes["r3"] = c.Nodes["r2"]; c.Nodes.erase("r2"); }},
      {"node ID", [](Cluster& c) { c.Nodes["r1"].ID = "r9"; }},
      {"node Role", [](Cluster& c) { c.Nodes["r1"].Role = Role::Primary; }},
      {"node Epoch", [](Cluster& c) { ++c.Nodes["r1"].Epoch; }},
      {"node Running", [](Cluster& c) { c.Nodes["r2"].Running = true; }},
      {"node ReplicaState", [](Cluster& c) { c.Nodes["r1"].ReplicaState = ReplicaNodeState::CatchingUp; }},
      {"node CatchupAttempts", [](Cluster& c) { c.Nodes["r1"].CatchupAttempts = -2; }},
      {"WAL entry", [](Cluster& c) { c.Nodes["p"].Storage.WAL[0].Value = 7; }},
      {"WAL length", [](Cluster& c) { c.Nodes["p"].Storage.WAL.pop_back(); }},
      {"Extent", [](Cluster& c) { c.Nodes["p"].Storage.Extent[3] = 2; }},
      {"ReceivedLSN", [](Cluster& c) { ++c.Nodes["r1"].Storage.ReceivedLSN; }},
      {"FlushedLSN", [](Cluster& c) { ++c.Nodes["r1"].Storage.FlushedLSN; }},
      {"CheckpointLSN", [](Cluster& c) { ++c.Nodes["r1"].Storage.CheckpointLSN; }},
      {"node snapshot", [](Cluster& c) { c.Nodes["p"].Storage.Snapshots["snap-p-1"].LSN = 2; }},
      {"node snapshot id", [](Cluster& c) { c.Nodes["p"].Storage.Snapshots["snap-p-1"].ID = "x"; }},
      {"base snapshot", [](Cluster& c) { c.Nodes["r2"].Storage.BaseSnapshot.reset(); }},
      {"base snapshot state", [](Cluster& c) { c.Nodes["r2"].Storage.BaseSnapshot->State[3] = 9; }},
      {"link cut", [](Cluster& c) { c.Disconnect("r1", "p"); }},
      {"link held down", [](Cluster& c) { c.Links["p"]["r1"] = false; }},
      {"queue order", [](Cluster& c) { std::swap(c.Queue.front(), c.Queue.back()); }},
      {"queue length", [](Cluster& c) { c.Queue.pop_back(); }},
      {"deliverAt", [](Cluster& c) { ++c.Queue.front().deliverAt; }},
      {"message Kind", [](Cluster& c) { c.Queue.front().msg.Kind = MessageKind::BarrierAck; }},
      {"message From", [](Cluster& c) { c.Queue.front().msg.From = "r2"; }},
      {"message To", [](Cluster& c) { c.Queue.front().msg.To = "p"; }},
      {"message Epoch", [](Cluster& c) { ++c.Queue.front().msg.Epoch; }},
      {"message Write", [](Cluster& c) { ++c.Queue.front().msg.Write.Value; }},
      {"message TargetLSN", [](Cluster& c) { ++c.Queue.front().msg.TargetLSN; }},
      {"pending Write", [](Cluster& c) { ++c.Pending.begin()->second.Write.Block; }},
      {"pending DurableOn", [](Cluster& c) { c.Pending.rbegin()->second.DurableOn["r2"] = true; }},
      {"pending DurableOn false", [](Cluster& c) { c.Pending.rbegin()->second.DurableOn["r2"] = false; }},
      {"pending Committed", [](Cluster& c) { c.Pending.rbegin()->second.Committed = true; }},
      {"pending CommittedAt", [](Cluster& c) { ++c.Pending.begin()->second.CommittedAt; }},
      {"pending key", [](Cluster& c) { c.Pending[9] = c.Pending.begin()->second; }},
      {"nextLSN", [](Cluster& c) { ++c.nextLSN; }},
      {"MaxCatchupAttempts", [](Cluster& c) { ++c.MaxCatchupAttempts; }},
  };
  std::map<std::uint64_t, std::string> seen{{Fingerprint(*base), "unchanged"}};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Cluster c = *base;
    change(c);
    const auto [it, added] = seen.emplace(Fingerprint(c), name);
    EXPECT_TRUE(added) << "same fingerprint as " << it->second;
    // The bytes carry the change too: decoding gives it back.
    Cluster decoded;
    ASSERT_FALSE(DecodeState(bytesOf(c), decoded));
    EXPECT_EQ(bytesOf(decoded), bytesOf(c));
  }
}

// The explorer identity: every field a later step or check reads still
// tells states apart, and each field it leaves out (the past) does not,
// while the full identity tells every one of them apart. Each state decodes
// to bytes equal to its own.
TEST(Fingerprint, TheExplorerIdentityKeepsWhatTheFutureReads) {
  auto base = busyCluster();
  // A fenced message on the way (stamped before a promotion) and a
  // snapshot under its derived id.
  Message stale = base->Queue.front().msg;
  stale.Epoch = 0;
  base->Queue.push_back(inFlightMessage{base->Now + 1, stale});
  base->Primary()->Storage.TakeSnapshot("snap-p-2", 2);
  ASSERT_TRUE(base->Pending.begin()->second.Committed);
  ASSERT_FALSE(base->Nodes["r2"].Running);
  const struct {
    const char* name;
    std::function<void(Cluster&)> change;
    bool read;  // a later step or check reads it
  } changes[] = {
      {"Now and every deliverAt", [](Cluster& c) {
         c.Now += 5;
         for (inFlightMessage& m : c.Queue) m.deliverAt += 5;
       }, false},
      {"a delay", [](Cluster& c) { ++c.Queue.front().deliverAt; }, true},
      {"committed CommittedAt", [](Cluster& c) { ++c.Pending.begin()->second.CommittedAt; }, false},
      {"committed DurableOn", [](Cluster& c) { c.Pending.begin()->second.DurableOn["r2"] = false; }, false},
      {"committed Write", [](Cluster& c) { c.Pending.begin()->second.Write.Block = 8; }, false},
      {"uncommitted DurableOn", [](Cluster& c) { c.Pending.rbegin()->second.DurableOn["r2"] = true; }, true},
      {"uncommitted Write", [](Cluster& c) { ++c.Pending.rbegin()->second.Write.Block; }, true},
      {"pending Committed", [](Cluster& c) { c.Pending.rbegin()->second.Committed = true; }, true},
      {"a message of an older epoch", [](Cluster& c) { c.Queue.pop_back(); }, false},
      {"a message of the current epoch", [](Cluster& c) { c.Queue.erase(c.Queue.begin()); }, true},
      {"a message of a later epoch", [](Cluster& c) { c.Queue.back().msg.Epoch = c.Coordinator.Epoch + 1; }, true},
      {"a stopped node's epoch", [](Cluster& c) { c.Nodes["r2"].Epoch += 3; }, false},
      {"a running node's epoch", [](Cluster& c) { ++c.Nodes["r1"].Epoch; }, true},
      {"node Role", [](Cluster& c) { c.Nodes["r1"].Role = Role::Primary; }, false},
      {"base snapshot id", [](Cluster& c) { c.Nodes["r2"].Storage.BaseSnapshot->ID = "other"; }, false},
      {"base snapshot state", [](Cluster& c) { c.Nodes["r2"].Storage.BaseSnapshot->State[3] = 9; }, true},
      {"node snapshot LSN", [](Cluster& c) { c.Nodes["p"].Storage.Snapshots["snap-p-2"].LSN = 3; }, true},
      {"node snapshot id", [](Cluster& c) { c.Nodes["p"].Storage.Snapshots["snap-p-1"].ID = "x"; }, true},
      {"node snapshot key", [](Cluster& c) {
         c.Nodes["p"].Storage.Snapshots["x"] = c.Nodes["p"].Storage.Snapshots["snap-p-1"];
         c.Nodes["p"].Storage.Snapshots.erase("snap-p-1");
       }, true},
      {"WAL entry", [](Cluster& c) { c.Nodes["p"].Storage.WAL[0].Value = 7; }, true},
      {"link cut", [](Cluster& c) { c.Disconnect("r1", "p"); }, true},
      {"Coordinator.CommittedLSN", [](Cluster& c) { ++c.Coordinator.CommittedLSN; }, true},
  };
  const std::string baseFuture = futureBytesOf(*base);
  std::map<std::string, std::string> seen{{baseFuture, "unchanged"}};
  for (const auto& [name, change, read] : changes) {
    SCOPED_TRACE(name);
    Cluster c = *base;
    change(c);
    EXPECT_NE(bytesOf(c), bytesOf(*base)) << "the full identity must tell it apart";
    const std::string bytes = futureBytesOf(c);
    if (read) {
      const auto [it, added] = seen.emplace(bytes, name);
      EXPECT_TRUE(added) << "same explorer bytes as " << it->second;
    } else {
      EXPECT_EQ(bytes, baseFuture);
    }
    Cluster decoded;
    ASSERT_FALSE(DecodeState(bytes, decoded, StateIdentity::Explorer));
    EXPECT_EQ(futureBytesOf(decoded), bytes);
  }
  // Under resend-unacked a resend looks at every message on the way,
  // fenced or not, so there the older epoch's message stays.
  Cluster resend = *base;
  resend.Variants.Add(VariantID::ResendUnacked);
  Cluster dropped = resend;
  dropped.Queue.pop_back();
  EXPECT_NE(futureBytesOf(dropped), futureBytesOf(resend));
}

// Draws from a generator and keeps them, so that a second cluster can be
// walked through the same choices.
class keptDraws final : public RandomDraws {
 public:
  explicit keptDraws(base::Rand& rng) : rng_(rng) {}
  int Intn(int n) override {
    kept.push_back(rng_.Intn(n));
    return kept.back();
  }
  std::vector<int> kept;

 private:
  base::Rand& rng_;
};

class givenDraws final : public RandomDraws {
 public:
  explicit givenDraws(const std::vector<int>& v) : v_(v) {}
  int Intn(int) override { return v_.at(at_++); }

 private:
  const std::vector<int>& v_;
  std::size_t at_ = 0;
};

// After every step of many walks the cluster is rebuilt from its bytes and
// both take the next step with the same draws: same step, same error, same
// verdict of the explorer's checks, same state after.
// The search makes each parent's copies in two ways: decoded from its bytes,
// and assigned (AssignFrom) into a scratch cluster that still holds the last
// state tried, of another shape each time (here the step before, or another
// seed's walk, or a cluster of other node ids). Both must walk on exactly
// as the original: same step, same error, same bytes, same verdict, and the
// assigned one the same logs and commit-refresh memory (which the next
// incremental refresh trusts).
// Walks seeds [0, seeds) under variants, each step taken by the original
// and by its two copies; adds the steps walked to steps.
void walkCopiesBesideTheOriginal(const VariantSet& variants, std::int64_t seeds, int& steps) {
  const Checker checker(ExplorerChecks());
  Cluster scratch;
  scratch.AssignFrom(*NewCluster(CommitMode::SyncAll, "a", {"b", "c", "d"}));
  for (std::int64_t seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE(seed);
    base::Rand rng(seed);
    auto original = NewExplorerCluster();
    original->Variants = variants;
    if (seed % 50 == 49) scratch = *NewCluster(CommitMode::SyncAll, "a", {"b"});
    for (int i = 0; i < 60; ++i, ++steps) {
      Cluster decoded;
      ASSERT_FALSE(DecodeState(bytesOf(*original), decoded));
      ASSERT_EQ(decoded.Variants, variants) << "step " << i;
      // What the explorer identity keeps is all a later step reads: its
      // decoded cluster, without clock, commit times, fenced messages and
      // the rest, must walk on as the original and keep equal bytes.
      Cluster future;
      ASSERT_FALSE(DecodeState(futureBytesOf(*original), future, StateIdentity::Explorer));
      ASSERT_EQ(futureBytesOf(future), futureBytesOf(*original)) << "step " << i;
      scratch.AssignFrom(*original);
      ASSERT_EQ(scratch.Deliveries.size(), original->Deliveries.size());
      ASSERT_EQ(scratch.Rejected.size(), original->Rejected.size());
      ASSERT_EQ(scratch.HighestMarkedCommitted(), original->HighestMarkedCommitted());
      keptDraws draws(rng);
      const auto [want, wantErr] = RunExplorerStep(*original, draws, i);
      std::vector<Violation> a;
      checker.CheckFull(CheckInput{*original}, a, true);
      for (Cluster* copy : {&decoded, &scratch, &future}) {
        const char* how = copy == &decoded ? "decoded" : copy == &scratch ? "assigned" : "decoded from its future";
        givenDraws same(draws.kept);
        const auto [got, gotErr] = RunExplorerStep(*copy, same, i);
        ASSERT_EQ(got.Event, want.Event) << how << ", step " << i;
        ASSERT_EQ(got.Detail + "|" + got.Subject, want.Detail + "|" + want.Subject) << how << ", step " << i;
        ASSERT_EQ(gotErr.Message(), wantErr.Message()) << how << ", step " << i;
        if (copy == &future) {
          ASSERT_EQ(futureBytesOf(*copy), futureBytesOf(*original)) << how << ", step " << i;
        } else {
          ASSERT_EQ(bytesOf(*copy), bytesOf(*original)) << how << ", step " << i;
        }
        std::vector<Violation> b;
        checker.CheckFull(CheckInput{*copy}, b, true);
        ASSERT_EQ(a.empty() ? "" : a.front().Message(), b.empty() ? "" : b.front().Message()) << how << ", step " << i;
        if (gotErr) {
          ASSERT_EQ(RefusalOf(*copy, got, gotErr).Text(), RefusalOf(*original, want, wantErr).Text()) << how;
        }
      }
      ASSERT_EQ(scratch.Deliveries.size(), original->Deliveries.size()) << "step " << i;
      ASSERT_EQ(scratch.HighestMarkedCommitted(), original->HighestMarkedCommitted()) << "step " << i;
      if (wantErr || !a.empty()) break;
    }
  }
}

TEST(Fingerprint, CopiedClustersWalkOnAsTheirOriginal) {
  int steps = 0;
  walkCopiesBesideTheOriginal(VariantSet{}, 300, steps);
  EXPECT_GT(steps, 5000);
}

// A decoded copy that dropped its variants would walk on under the default
// protocol, and the steps where the variant's rule decides would part.
TEST(Fingerprint, CopiedClustersUnderAVariantWalkOnAsTheirOriginal) {
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.Name);
    int steps = 0;
    walkCopiesBesideTheOriginal(VariantSet{}.Add(v.ID), 60, steps);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_GT(steps, 1000);
  }
}

// The exhaustive search trusts a step's footprint (FootprintOf) to say
// which part of the explorer identity's bytes it changed: it encodes only
// that part again, splices it between the parent's others, and puts back
// only that part for the next choice. So after every step of many walks,
// under every variant, the parts outside the footprint keep their bytes,
// and the spliced bytes are the whole encoding's.
TEST(Fingerprint, AStepChangesOnlyThePartsOfItsFootprint) {
  std::vector<VariantSet> sets{VariantSet{}};
  for (const Variant& v : Variants()) sets.push_back(VariantSet{}.Add(v.ID));
  std::map<StepFootprint::Kind, int> seen;
  for (const VariantSet& variants : sets) {
    SCOPED_TRACE(FormatVariants(variants));
    // A few walks per variant: each kind of step is met hundreds of times.
    for (std::int64_t seed = 0; seed < 6; ++seed) {
      base::Rand rng(seed);
      auto c = NewExplorerCluster();
      c->Variants = variants;
      for (int i = 0; i < 60; ++i) {
        std::string before;
        StateParts parts;
        EncodeState(*c, before, parts);
        ASSERT_EQ(parts.Begin.size(), c->Nodes.size() + 4);
        ASSERT_EQ(before, futureBytesOf(*c));
        const Cluster parent = *c;
        keptDraws draws(rng);
        const auto [step, err] = RunExplorerStep(*c, draws, i);
        if (err) break;
        const StepFootprint f = FootprintOf(step, *c);
        ++seen[f.What];
        const std::string after = futureBytesOf(*c);
        std::size_t changed = 0;
        if (f.What == StepFootprint::Everything) continue;
        if (f.What == StepFootprint::Nothing) {
          EXPECT_EQ(after, before) << "seed " << seed << " step " << i << " " << step.Event.String() << " " << step.Detail;
          continue;
        }
        std::string part;
        if (f.What == StepFootprint::Links) {
          changed = parts.Links();
          EncodeLinksPart(*c, part);
        } else {
          changed = parts.Node(static_cast<std::size_t>(
              std::distance(parent.Nodes.begin(), parent.Nodes.find(f.NodeID))));
          EncodeNodePart(*c, f.NodeID, part);
        }
        const std::string spliced = before.substr(0, parts.Begin[changed]) + part + before.substr(parts.Begin[changed + 1]);
        ASSERT_EQ(spliced, after) << "seed " << seed << " step " << i << " " << step.Event.String() << " " << step.Detail;
        // Putting back that part alone gives the parent again.
        if (f.What == StepFootprint::Links) {
          c->Links = parent.Links;
        } else {
          c->Nodes.at(f.NodeID) = parent.Nodes.at(f.NodeID);
        }
        EXPECT_EQ(futureBytesOf(*c), before);
        *c = parent;
        givenDraws same(draws.kept);
        (void)RunExplorerStep(*c, same, i);
      }
    }
  }
  // Every kind of footprint was met.
  EXPECT_EQ(seen.size(), 4u);
}

// The variants are state (a later step follows them), so each set gives the
// same cluster other bytes and another fingerprint, and decoding gives the
// set back; a cluster under no variant keeps bytes that say nothing of
// them, so the default search's fingerprints and counts do not move.
TEST(Fingerprint, VariantsAreStateAndLeaveTheDefaultBytesAlone) {
  const auto base = busyCluster();
  const std::string plain = bytesOf(*base);
  std::vector<std::pair<std::string, VariantSet>> sets;
  VariantSet all;
  for (const Variant& v : Variants()) {
    sets.emplace_back(std::string(v.Name), VariantSet{}.Add(v.ID));
    all.Add(v.ID);
  }
  sets.emplace_back("every variant", all);
  std::map<std::uint64_t, std::string> seen{{FingerprintBytes(plain), "none"}};
  for (const auto& [name, set] : sets) {
    SCOPED_TRACE(name);
    Cluster c = *base;
    c.Variants = set;
    const std::string bytes = bytesOf(c);
    // The default bytes, then the tagged set.
    EXPECT_EQ(bytes.substr(0, plain.size()), plain);
    // The tag, then the bits as a varint: one byte for the first seven variants.
    std::size_t bitsBytes = 1;
    std::uint64_t bits = 0;
    for (const Variant& v : Variants()) bits |= set.Has(v.ID) ? std::uint64_t{1} << static_cast<unsigned>(v.ID) : 0;
    for (; bits >= 0x80; bits >>= 7) ++bitsBytes;
    EXPECT_EQ(bytes.size(), plain.size() + 1 + bitsBytes);
    const auto [it, added] = seen.emplace(FingerprintBytes(bytes), name);
    EXPECT_TRUE(added) << "same fingerprint as " << it->second;
    Cluster decoded;
    ASSERT_FALSE(DecodeState(bytes, decoded));
    EXPECT_EQ(decoded.Variants, set);
    EXPECT_EQ(bytesOf(decoded), bytes);
  }
  // The explorer's start, pinned: the first state of every default search.
  EXPECT_EQ(FingerprintBytes(bytesOf(*NewExplorerCluster())), kExplorerStartFingerprint);
}

TEST(Fingerprint, DecodeRefusesBytesThatAreNoState) {
  const std::string good = bytesOf(*busyCluster());
  Cluster c;
  // Cut anywhere: an error, never a crash or a half-filled success.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_TRUE(DecodeState(std::string_view(good).substr(0, n), c)) << "cut at " << n;
  }
  EXPECT_EQ(DecodeState(good + "x", c).Message(), "distsim: state bytes: 1 bytes after the state");
  // A count far beyond the bytes left (here of members) is refused before
  // anything is reserved for it.
  EXPECT_TRUE(DecodeState(std::string("\x00\x01\x01p\x0bsync_quorum\xff\xff\xff\xff\x0f", 21), c));
  EXPECT_EQ(DecodeState(std::string("\x80", 1), c).Message(),
            "distsim: state bytes: cut short or malformed near byte 1");
  // A variant set is tagged and never empty, and names only variants.
  const struct {
    const char* name;
    std::string tail;
    std::string err;
  } tails[] = {
      {"empty set", std::string("\x01\x00", 2), "distsim: state bytes: variant bits 0 name no set of variants"},
      {"unowned bit", std::string("\x01\x80\x80\x40", 4),
       "distsim: state bytes: variant bits 1048576 name no set of variants"},
      {"tag alone", std::string("\x01", 1),
       base::Sprintf("distsim: state bytes: cut short or malformed near byte %d", good.size() + 1)},
      {"a byte after the set", std::string("\x01\x01x", 3), "distsim: state bytes: 1 bytes after the state"},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(DecodeState(good + t.tail, c).Message(), t.err);
  }
}

}  // namespace
}  // namespace distsim
