// Signatures must group one bug's seeds together and keep different bugs
// apart: the table pins which characters masking touches.
#include "explore/signature.h"

#include <gtest/gtest.h>

namespace explore {
namespace {

TEST(Mask, MasksFreeStandingNumbersAndBlockStates) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"pending lsn 12 marked committed above coordinator committed lsn 0",
       "pending lsn N marked committed above coordinator committed lsn N"},
      {"t=40 after Promote on : data divergence on primary r1 at LSN=3",
       "t=N after Promote on : data divergence on primary r1 at LSN=N"},
      {"primary p mismatch at committed lsn 4: got=map[1:2 3:4] want=map[]",
       "primary p mismatch at committed lsn N: got=map[...] want=map[...]"},
      {"snap-p-5@5 r2:1..3", "snap-p-N@N r2:N..N"},  // node ids stay
      {"distsim: primary or replica not running", "distsim: primary or replica not running"},
      {"", ""},
      {"map[unclosed 7", "map[unclosed N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Mask(c.in), c.want);
    EXPECT_EQ(Mask(Mask(c.in)), c.want);  // idempotent
  }
}

TEST(Fnv1a64, KnownVectors) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
  // Continuing a hash equals hashing the concatenation.
  EXPECT_EQ(Fnv1a64("bar", Fnv1a64("foo")), Fnv1a64("foobar"));
}

}  // namespace
}  // namespace explore
