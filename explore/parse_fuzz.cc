// libFuzzer target for what clusterexplore reads from users and files: seed
// sets, counterexample files and JSON Lines results (of sweeps and of
// comparisons). Each must refuse bad
// input with an error, never crash, and whatever it accepts must survive a
// round trip through its formatter unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/shard.h"
#include "explore/cex.h"
#include "explore/compare.h"
#include "explore/results.h"
#include "explore/seeds.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto [set, err] = explore::SeedSet::Parse(text); !err) {
    auto [again, againErr] = explore::SeedSet::Parse(set.Text());
    check(!againErr && again.size() == set.size());
    if (set.size() > 0) {
      check(set.PositionOf(set.At(0)) == 0);
      check(set.PositionOf(set.At(set.size() - 1)) == set.size() - 1);
    }
  }

  if (auto [cex, err] = explore::ParseCounterexample(text, "fuzz"); !err) {
    auto [again, againErr] = explore::ParseCounterexample(explore::FormatCounterexample(cex), "fuzz");
    check(!againErr && again.W == cex.W && again.Seed == cex.Seed && again.Draws == cex.Draws &&
          again.Expect == cex.Expect && again.Schedule.has_value() == cex.Schedule.has_value() &&
          (!cex.Schedule || distsim::FormatSchedule(*again.Schedule) == distsim::FormatSchedule(*cex.Schedule)) &&
          explore::AllKnobs(*cex.W, again.K) == explore::AllKnobs(*cex.W, cex.K));
  }

  std::vector<explore::SeedOutcome> failures;
  if (auto [file, err] = explore::ParseResults(text, "fuzz", explore::DefaultCatalog(),
                                               [&failures](const explore::SeedOutcome& o) { failures.push_back(o); });
      !err) {
    const std::string written = explore::FormatResults(file, failures);
    auto [again, againErr] = explore::ParseResults(written, "fuzz");
    check(!againErr && explore::FormatReport(again.Summary) == explore::FormatReport(file.Summary));
  }

  if (auto [file, err] = explore::ParseCompareResults(text, "fuzz"); !err) {
    auto [again, againErr] = explore::ParseCompareResults(explore::FormatCompareResults(file.C, file.Shard), "fuzz");
    check(!againErr && explore::FormatCompareTable(again.C) == explore::FormatCompareTable(file.C));
    auto [merged, mergeErr] = explore::MergeComparisons({file});
    check(!mergeErr);
  }
  return 0;
}
