// Guards what the exploration program shows of each workload's seeds: every
// seed's verdict, signature, message, index and the hash of its whole step
// log or trace and final cluster, folded into one digest per row. The digests
// were recorded before the models learnt to report their runs as data (the
// explorer rows again when a refused step became a class of its own, "step
// refusal", named by the step, its node and the reason); a change to any
// byte a user sees for any of these seeds changes them. On a
// mismatch the test prints the new digest, so that an intended change of
// behaviour can be re-recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/format.h"
#include "explore/workload.h"

namespace explore {
namespace {

std::uint64_t digest(const Workload& w, const Knobs& k, std::int64_t first, std::int64_t count) {
  std::uint64_t h = kFnvOffset;
  for (std::int64_t seed = first; seed < first + count; ++seed) {
    const SeedOutcome o = RunSeed(w, k, seed, true);
    h = Fnv1a64(base::Sprintf("%d %t %s|%s|%s|%d|%x\n", o.Seed, o.Failed, o.Signature.Class, o.Signature.Text,
                              o.Message, o.Index, o.Hash),
                h);
  }
  return h;
}

TEST(ExploreDigestTest, EveryWorkloadShowsTheSameRuns) {
  struct Row {
    const char* workload;
    const char* knob;   // "" or a knob to set
    const char* value;
    std::int64_t first;
    std::int64_t count;
    std::uint64_t want;
  };
  const Row rows[] = {
      {"explorer", "", "", 0, 600, 0xabb959c4027ab3b8ULL},
      {"explorer", "steps", "300", 5000, 100, 0xf90b62fbe64e9ae0ULL},
      {"commit-safety", "", "", 0, 300, 0xacc5e1166729164bULL},
      {"commit-safety", "jitter-max", "8", 1300, 300, 0x78503c6bb7b22069ULL},
      {"with-faults", "", "", 0, 300, 0xca236a92c43df838ULL},
      {"sync-all", "", "", 0, 300, 0xc089bc1a62d7b2ddULL},
      {"locks", "", "", 0, 300, 0x6ec1cdce0001b834ULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(base::Sprintf("%s %s=%s", row.workload, row.knob, row.value));
    const Workload* w = DefaultCatalog().Find(row.workload);
    ASSERT_NE(w, nullptr);
    Knobs k = DefaultKnobs(*w);
    if (row.knob[0] != '\0') {
      ASSERT_FALSE(SetKnob(*w, row.knob, row.value, k));
    }
    const std::uint64_t got = digest(*w, k, row.first, row.count);
    EXPECT_EQ(got, row.want) << base::Sprintf("new digest: 0x%x", got);
  }
}

}  // namespace
}  // namespace explore
