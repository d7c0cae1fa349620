// The logs as LSNs held, and the holes below a node's received mark.
#include "distsim/explain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace distsim {
namespace {

TEST(Explain, HeldLSNsAndHoles) {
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
