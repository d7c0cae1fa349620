// The events' names: every kind prints as the traces show it, and a value
// past the last kind still prints, as "Event(%d)".
#include "distsim/sim_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Ids are handed out in order of first sight and never change, below and
// past the size where the table starts keeping an index; the 65,536th
// distinct name is refused with 0 and the table stays full.
TEST(NameTableTest, IdsStayStableAcrossTheIndexAndTheLimit) {
  NameTable t;
  EXPECT_EQ(t.Intern(""), 0);
  std::vector<NameID> first;
  for (int i = 1; i <= 40; ++i) first.push_back(t.Intern("n" + std::to_string(i)));
  for (int i = 1; i <= 40; ++i) {
    EXPECT_EQ(first[static_cast<std::size_t>(i - 1)], i);
    EXPECT_EQ(t.Intern("n" + std::to_string(i)), i) << "asked again after " << t.Size() << " names";
    EXPECT_EQ(t.Name(static_cast<NameID>(i)), "n" + std::to_string(i));
  }
  EXPECT_EQ(t.Intern(""), 0);
  for (int i = 41; t.Size() <= 0xffff; ++i) t.Intern("n" + std::to_string(i));
  EXPECT_FALSE(t.Full());
  EXPECT_EQ(t.Intern("one too many"), 0);
  EXPECT_TRUE(t.Full());
  EXPECT_EQ(t.Intern("n7"), 7);
}

}  // namespace
}  // namespace distsim
