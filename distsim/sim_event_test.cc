// The events' names: every kind prints as the traces show it, and a value
// past the last kind still prints, as "Event(%d)".
#include "distsim/sim_event.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace distsim {
namespace {

TEST(EventKindTest, StringForms) {
  const struct {
    int value;
    std::string want;
  } cases[] = {
      {0, "WriteStart"},   {1, "ShipEntry"},     {2, "ShipDeliver"}, {3, "BarrierSend"},
      {4, "BarrierDeliver"}, {5, "BarrierFsync"}, {6, "BarrierAck"}, {7, "NodeCrash"},
      {8, "NodeRestart"},  {9, "LinkDown"},      {10, "LinkUp"},     {11, "FlusherTick"},
      {12, "Promote"},     {13, "LockAcquire"},  {14, "LockRelease"}, {15, "Event(15)"},
      {99, "Event(99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto kind = static_cast<EventKind>(c.value);
    EXPECT_EQ(String(kind), c.want);
    EXPECT_EQ(base::Sprintf("%s", kind), c.want);
    EXPECT_EQ(base::Sprintf("%d", kind), std::to_string(c.value));
  }
}

}  // namespace
}  // namespace distsim
