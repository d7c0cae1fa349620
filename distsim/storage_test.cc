// Storage, reference history and recovery records: the parts a wrong model
// most likely gets wrong are the WAL order, duplicate LSNs, the extent (arrival
// order) disagreeing with StateAt (LSN order), and base snapshots. Each case
// builds a storage by hand and checks every field that should or should not
// have moved.
#include "distsim/storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "distsim/recovery.h"
#include "distsim/reference.h"

namespace distsim {
namespace {

// Lists the LSNs in stored order without sorting them, so comparing the result with an expected
// list checks order and count, not just membership.
std::vector<std::uint64_t> walLSNs(const Storage& s) {
  std::vector<std::uint64_t> lsns;
  for (const Write& w : s.WAL) lsns.push_back(w.LSN);
  return lsns;
}

TEST(StorageTest, NewStorageIsEmpty) {
  const Storage s = NewStorage();
  EXPECT_TRUE(s.WAL.empty());
  EXPECT_TRUE(s.Extent.empty());
  EXPECT_EQ(s.ReceivedLSN, 0u);
  EXPECT_EQ(s.FlushedLSN, 0u);
  EXPECT_EQ(s.CheckpointLSN, 0u);
  EXPECT_TRUE(s.Snapshots.empty());
  EXPECT_FALSE(s.BaseSnapshot.has_value());
  EXPECT_TRUE(s.StateAt(0).empty());
}

// The writes arrive as 3, 1, 2, so the second must be inserted in front of an entry and the third
// between two; appending at the end would fail here.
TEST(StorageTest, AppendWriteKeepsWALInLSNOrder) {
  Storage s = NewStorage();
  s.AppendWrite(Write{3, 30, 3});
  s.AppendWrite(Write{1, 10, 1});
  s.AppendWrite(Write{2, 20, 2});
  EXPECT_EQ(walLSNs(s), (std::vector<std::uint64_t>{1, 2, 3}));
  // ReceivedLSN is the highest LSN seen, not the last one appended.
  EXPECT_EQ(s.ReceivedLSN, 3u);
  // Each write has its own block, so arrival order cannot show in the extent here; the test of
  // late writes to one block covers that.
  EXPECT_EQ(s.Extent, (BlockState{{10, 1}, {20, 2}, {30, 3}}));
}

TEST(StorageTest, AppendWriteOfPresentLSNChangesNothing) {
  Storage s = NewStorage();
  s.AppendWrite(Write{1, 7, 1});
  s.AppendWrite(Write{2, 8, 2});
  // Raises FlushedLSN from 0 to 2, so that the comparison below would notice a reset as well as a
  // rise.
  s.AdvanceFlush(2);
  const Storage before = s;
  // Same LSN, another block and value: a re-shipped entry must not disturb
  // the one already logged, nor the extent.
  s.AppendWrite(Write{1, 9, 42});
  // The two duplicates would leak differently: the first names block 9, which the extent lacks and
  // would gain, the second block 7, whose value would go from 1 to 43.
  s.AppendWrite(Write{2, 7, 43});
  EXPECT_EQ(s.WAL, before.WAL);
  EXPECT_EQ(s.Extent, before.Extent);
  EXPECT_EQ(s.ReceivedLSN, before.ReceivedLSN);
  EXPECT_EQ(s.FlushedLSN, before.FlushedLSN);
}

TEST(StorageTest, ExtentFollowsArrivalOrderWhileStateAtFollowsLSNOrder) {
  Storage s = NewStorage();
  s.AppendWrite(Write{5, 1, 5});
  s.AppendWrite(Write{3, 1, 3});  // older write arrives late, same block
  EXPECT_EQ(s.Extent.at(1), 3u) << "extent shows what arrived last";
  EXPECT_EQ(s.StateAt(5), (BlockState{{1, 5}})) << "history shows what the LSN order says";
  // The walk stops at LSN 5, so only the write of LSN 3 counts, although it was appended second.
  // At LSN 2 it stops at the first entry and the state stays empty.
  EXPECT_EQ(s.StateAt(4), (BlockState{{1, 3}}));
  EXPECT_TRUE(s.StateAt(2).empty());
  EXPECT_EQ(s.ReceivedLSN, 5u);
}

// All steps run on one storage in table order, and each row expects what the rows before it left
// behind, so reordering or removing a row changes the later expectations.
TEST(StorageTest, WatermarksOnlyRise) {
  struct Step {
    const char* name;
    bool checkpoint;  // AdvanceCheckpoint instead of AdvanceFlush
    std::uint64_t lsn;
    std::uint64_t wantFlushed;
    std::uint64_t wantCheckpoint;
  };
  // ReceivedLSN is 4 throughout.
  const Step steps[] = {
      {"flush capped at received", false, 10, 4, 0},
      {"flush never moves down", false, 2, 4, 0},
      {"checkpoint rises", true, 3, 4, 3},
      {"checkpoint never moves down", true, 1, 4, 3},
  };
  // One write of LSN 4 is enough to set ReceivedLSN to 4. The first step then asks for a flush to
  // 10 and gets min(10, 4) = 4.
  Storage s = NewStorage();
  s.AppendWrite(Write{4, 1, 4});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.checkpoint) {
      s.AdvanceCheckpoint(step.lsn);
    } else {
      s.AdvanceFlush(step.lsn);
    }
    // Both watermarks are checked after every step, so a call that moved the other one as well
    // would fail too.
    EXPECT_EQ(s.FlushedLSN, step.wantFlushed);
    EXPECT_EQ(s.CheckpointLSN, step.wantCheckpoint);
  }
}

TEST(StorageTest, TakeSnapshotFreezesACopy) {
  Storage s = NewStorage();
  s.AppendWrite(Write{1, 7, 1});
  s.AppendWrite(Write{2, 8, 2});
  // The WAL already reaches LSN 2 when the snapshot is taken at 1. Block 8 must be missing from
  // it, which shows that the state comes from StateAt(1) and not from the extent.
  const SnapshotState snap = s.TakeSnapshot("snap", 1);
  EXPECT_EQ(snap.ID, "snap");
  EXPECT_EQ(snap.LSN, 1u);
  EXPECT_EQ(snap.State, (BlockState{{7, 1}}));
  // Writes block 7 again, the block the snapshot holds with value 1; if the snapshot shared a map
  // with the storage, it would now show 3.
  s.AppendWrite(Write{3, 7, 3});
  EXPECT_EQ(s.Snapshots.at("snap").State, (BlockState{{7, 1}})) << "later writes leave it alone";
  // The same id is replaced, not duplicated.
  s.TakeSnapshot("snap", 3);
  EXPECT_EQ(s.Snapshots.size(), 1u);
  EXPECT_EQ(s.Snapshots.at("snap").State, (BlockState{{7, 3}, {8, 2}}));
}

TEST(StorageTest, LoadSnapshotReplacesTheDiskAndBecomesTheBase) {
  Reference ref = NewReference();
  Storage source = NewStorage();
  // Blocks cycle through 0 to 3, so the state at 11 is map[0:8 1:9 2:10 3:11]. LSNs 12 and 13 then
  // change only blocks 0 and 1, giving map[0:12 1:13 2:10 3:11] at 13.
  for (std::uint64_t lsn = 1; lsn <= 13; ++lsn) {
    const Write w{lsn, lsn % 4, lsn};
    ref.Apply(w);
    source.AppendWrite(w);
  }
  SnapshotState snap = source.TakeSnapshot("snap-11", 11);

  Storage s = NewStorage();
  // Block 9 is never written by the source, so anything left over from this disk would show as an
  // extra block after the load. Its watermarks of 20 lie above the snapshot's 11, so the load has
  // to lower them.
  for (std::uint64_t lsn = 1; lsn <= 20; ++lsn) s.AppendWrite(Write{lsn, 9, lsn});  // a diverged disk
  s.AdvanceFlush(20);
  s.AdvanceCheckpoint(20);
  s.TakeSnapshot("own", 5);
  s.LoadSnapshot(snap);

  EXPECT_EQ(s.ReceivedLSN, 11u) << "watermarks may move down on load";
  EXPECT_EQ(s.FlushedLSN, 11u);
  EXPECT_EQ(s.CheckpointLSN, 11u);
  EXPECT_TRUE(s.WAL.empty());
  EXPECT_EQ(s.Extent, snap.State);
  ASSERT_TRUE(s.BaseSnapshot.has_value());
  EXPECT_EQ(s.BaseSnapshot->ID, "snap-11");
  EXPECT_EQ(s.BaseSnapshot->LSN, 11u);
  EXPECT_EQ(s.Snapshots.count("own"), 1u) << "snapshots taken here survive a load";

  // The base is the storage's own copy.
  snap.State[99] = 99;
  // Block 99 was added to the caller's snapshot after the load; it would appear in the base if the
  // two shared a map.
  EXPECT_EQ(s.BaseSnapshot->State.count(99), 0u);

  // The source's WAL starts at LSN 1 and has no gaps, so the entry of an LSN sits at index LSN -
  // 1.
  s.AppendWrite(source.WAL[11]);  // LSN 12
  s.AppendWrite(source.WAL[12]);  // LSN 13
  EXPECT_EQ(s.StateAt(13), ref.StateAt(13));
  // Both appended entries lie above 11, so the walk stops at once and the base state comes back
  // unchanged.
  EXPECT_EQ(s.StateAt(11), ref.StateAt(11));
  // Below the base, the base is the earliest state the node can still give.
  EXPECT_EQ(s.StateAt(3), ref.StateAt(11));
}

TEST(StorageTest, StateAtIgnoresLateEntriesAtOrBelowTheBase) {
  Storage s = NewStorage();
  // The load sets ReceivedLSN to 5 and the extent to map[1:5]. The late write of LSN 4 then
  // changes block 1 in the extent but leaves ReceivedLSN alone; only LSN 6 raises it.
  s.LoadSnapshot(SnapshotState{"base", 5, BlockState{{1, 5}}});
  s.AppendWrite(Write{4, 1, 4});  // lands in WAL and extent ...
  s.AppendWrite(Write{6, 2, 6});
  EXPECT_EQ(walLSNs(s), (std::vector<std::uint64_t>{4, 6}));
  EXPECT_EQ(s.Extent.at(1), 4u);
  EXPECT_EQ(s.StateAt(6), (BlockState{{1, 5}, {2, 6}}));  // ... but the base wins
  EXPECT_EQ(s.ReceivedLSN, 6u);
}

TEST(StorageTest, WritesInRange) {
  // The gaps at 3, 5 and 6 let a case end on an LSN that has no entry: with end 5 the walk takes 4
  // and stops at 7.
  const std::vector<Write> writes = {{1, 1, 1}, {2, 2, 2}, {4, 4, 4}, {7, 7, 7}};
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {"whole log", 0, 7, {1, 2, 4, 7}},        {"start is exclusive, end inclusive", 2, 4, {4}},
      {"end between entries", 0, 5, {1, 2, 4}}, {"empty when start equals end", 4, 4, {}},
      {"empty past the end", 7, 100, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::uint64_t> got;
    for (const Write& w : writesInRange(writes, tc.start, tc.end)) got.push_back(w.LSN);
    EXPECT_EQ(got, tc.want);
  }
}

TEST(ReferenceTest, StateAtAndSnapshots) {
  Reference ref = NewReference();
  // Both writes go to block 7 and LSN 11 is left out, so StateAt(11) has to fall back to the write
  // at 10.
  ref.Apply(Write{10, 7, 10});
  ref.Apply(Write{12, 7, 12});
  EXPECT_EQ(ref.StateAt(9), BlockState{});
  EXPECT_EQ(ref.StateAt(10), (BlockState{{7, 10}}));
  EXPECT_EQ(ref.StateAt(11), (BlockState{{7, 10}}));
  EXPECT_EQ(ref.StateAt(12), (BlockState{{7, 12}}));

  Snapshot snap = ref.TakeSnapshot(10);
  EXPECT_EQ(snap.LSN, 10u);
  EXPECT_EQ(snap.State, (BlockState{{7, 10}}));
  // The reference keys its snapshots by LSN, while a Storage keys its own by a string id.
  ASSERT_EQ(ref.snapshots.count(10), 1u);
  EXPECT_EQ(ref.snapshots.at(10).State, snap.State);

  // A node that applied both writes shows the latest value, not the state at 10.
  Node node = NewNode();
  node.ReplayFromWrites(ref.writes, 0, 12);
  // The node's extent holds 12 for block 7 and the reference's state at 10 holds 10, so an extent
  // is no substitute for a state at an earlier LSN.
  EXPECT_FALSE(EqualState(node.Extent, ref.StateAt(10)));
  // Snapshot plus a trailing replay reaches the target.
  Node rebuilt = NewNode();
  // Starts from block 7 = 10. The replay begins just after the snapshot's LSN, so the write at 12
  // is the only one it has to add.
  rebuilt.LoadSnapshot(snap);
  rebuilt.ReplayFromWrites(ref.writes, snap.LSN, 12);
  EXPECT_TRUE(EqualState(rebuilt.Extent, ref.StateAt(12)));
}

TEST(ReferenceTest, EqualState) {
  struct Case {
    const char* name;
    BlockState a, b;
    bool want;
  };
  // EqualState is looser than comparing the maps with ==: {1:0} and {2:0} have the same size, and
  // a block missing from b reads as 0, so they count as equal. With value 5 in place of 0 the same
  // shape is unequal.
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"same entries", {{1, 5}, {2, 6}}, {{2, 6}, {1, 5}}, true},
      {"sizes differ", {{1, 5}}, {{1, 5}, {2, 6}}, false},
      {"value differs", {{1, 5}}, {{1, 6}}, false},
      {"block missing from b reads as 0 there", {{1, 0}}, {{2, 0}}, true},
      {"block missing from b against a real value", {{1, 5}}, {{2, 5}}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EqualState(tc.a, tc.b), tc.want);
  }
}

TEST(ReferenceTest, BlockStatePrintsInBlockOrder) {
  // The entries are given as 9 then 7 and print as 7 then 9, because the ordered map sorts them by
  // block.
  EXPECT_EQ(base::Sprintf("%v", BlockState{{9, 3}, {7, 2}}), "map[7:2 9:3]");
  EXPECT_EQ(base::Sprintf("%v", BlockState{}), "map[]");
}

TEST(RecoveryRecordTest, FullyRecoverable) {
  const RecoveryRecord inlined{Write{1, 7, 1}, RecoveryClass::WALInline, false};
  const RecoveryRecord resolvable{Write{2, 9, 2}, RecoveryClass::ExtentReferenced, true};
  const RecoveryRecord unresolvable{Write{3, 9, 3}, RecoveryClass::ExtentReferenced, false};
  // The payload is marked resolvable, so only the unknown class can make the log unrecoverable.
  const RecoveryRecord unknown{Write{4, 9, 4}, RecoveryClass{"tape"}, true};
  struct Case {
    const char* name;
    std::vector<RecoveryRecord> records;
    bool want;
  };
  // In the unresolvable case the bad record stands between two good ones, so neither an earlier
  // nor a later good record may hide it.
  const Case cases[] = {
      {"empty log", {}, true},
      {"inline even without a resolvable payload", {inlined}, true},
      {"resolvable reference", {inlined, resolvable}, true},
      {"unresolvable reference forces a rebuild", {inlined, unresolvable, resolvable}, false},
      {"unknown class is never recoverable", {unknown}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(FullyRecoverable(tc.records), tc.want);
  }
}

TEST(RecoveryRecordTest, ApplyRecoveryRecordsUsesTheRangeWhateverTheClass) {
  const std::vector<RecoveryRecord> records = {
      {Write{1, 7, 1}, RecoveryClass::WALInline, false},
      {Write{2, 7, 2}, RecoveryClass::ExtentReferenced, false},
      {Write{3, 8, 3}, RecoveryClass::WALInline, false},
  };
  // The start is exclusive and the end inclusive. LSNs 1 and 2 both write block 7 and the later
  // one wins, even though its record is an unresolvable reference.
  EXPECT_EQ(ApplyRecoveryRecords(records, 0, 2), (BlockState{{7, 2}}));
  EXPECT_EQ(ApplyRecoveryRecords(records, 1, 3), (BlockState{{7, 2}, {8, 3}}));
  // With start equal to end the range holds nothing, so the result is empty although a record of
  // LSN 3 exists.
  EXPECT_EQ(ApplyRecoveryRecords(records, 3, 3), BlockState{});
}

}  // namespace
}  // namespace distsim
