// Which LSNs a log holds, over small logs with and without a snapshot base:
// the first hole up to an LSN, the LSNs held as ranges, and the holes below a
// node's received mark.
#include "distsim/held.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace distsim {
namespace {

Storage withLog(std::initializer_list<std::uint64_t> lsns, std::uint64_t base = 0) {
  Storage s = NewStorage();
  if (base > 0) s.LoadSnapshot(SnapshotState{"snap", base, {}});
  for (std::uint64_t lsn : lsns) s.AppendWrite(Write{lsn, lsn, lsn});
  return s;
}

TEST(HoldsThrough, FindsTheFirstHoleAboveAnySnapshotBase) {
  struct Case {
    const char* name;
    Storage s;
    std::uint64_t lsn;
    std::uint64_t firstLacking;
  };
  const Case cases[] = {
      {"empty log, nothing asked", withLog({}), 0, 0},
      {"empty log", withLog({}), 1, 1},
      {"whole", withLog({1, 2, 3}), 3, 0},
      {"hole below the top", withLog({2, 3}), 3, 1},
      {"hole in the middle", withLog({1, 2, 4}), 4, 3},
      {"hole above what is asked", withLog({1, 2, 4}), 2, 0},
      {"short of the target", withLog({1, 2}), 4, 3},
      {"snapshot covers the start", withLog({3, 4}, 2), 4, 0},
      {"snapshot, then a hole", withLog({4}, 2), 4, 3},
      {"asked below the snapshot", withLog({}, 5), 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLacking(c.s, c.lsn), c.firstLacking);
    EXPECT_EQ(HoldsThrough(c.s, c.lsn), c.firstLacking == 0);
  }
}

TEST(Held, LSNsAsRangesAndHoles) {
  struct Case {
    std::vector<std::uint64_t> wal;
    std::uint64_t base;  // a loaded snapshot's LSN; 0 for none
    std::string held;
    std::vector<std::uint64_t> holes;
  };
  const Case cases[] = {
      {{}, 0, "none", {}},
      {{1, 2, 3}, 0, "1-3", {}},
      {{2, 4, 5}, 0, "2, 4-5", {1, 3}},
      {{6, 8}, 5, "1-6, 8", {7}},
  };
  for (const Case& c : cases) {
    Storage s = NewStorage();
    if (c.base > 0) s.LoadSnapshot(SnapshotState{"snap", c.base, {}});
    for (std::uint64_t lsn : c.wal) s.AppendWrite(Write{lsn, 1, lsn});
    EXPECT_EQ(HeldLSNs(s), c.held);
    EXPECT_EQ(Holes(s), c.holes) << c.held;
  }
}

}  // namespace
}  // namespace distsim
