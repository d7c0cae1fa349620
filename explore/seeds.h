// The seeds a sweep runs: an ordered list written as ranges and single seeds
// ("0:10000", "8,10,25", "0:100,500"), kept as ranges so that a billion seeds
// cost a few bytes. Positions (0-based, in the order written) are what shards
// split: shard I of N runs the seeds whose position is I modulo N.
//
// Invariants:
//   (1) Every range is non-empty (A < B) and no seed appears twice, so each
//       seed has exactly one position.
//   (2) Text() is the text the set was parsed from, normalised (no blanks):
//       parsing it again gives the same set.
//
// Thread-safe: an immutable value once parsed.
#ifndef EXPLORE_SEEDS_H_
#define EXPLORE_SEEDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace explore {

class SeedSet {
 public:
  // Parses a comma-separated list of items, each a seed N or a range A:B
  // (A <= seed < B), seeds being signed 64-bit decimal integers (any A and
  // B of that range; the set holds at most INT64_MAX seeds).
  // Errors: "invalid seeds %q: ..." for an empty list or item, a bad number,
  // an empty or reversed range, a seed given twice, or "too many seeds".
  static std::pair<SeedSet, base::Error> Parse(std::string_view text);

  // Number of seeds.
  std::int64_t size() const { return size_; }
  // The seed at position pos. REQUIRES: 0 <= pos < size().
  std::int64_t At(std::int64_t pos) const;
  // The position of seed, or -1 when the set does not hold it.
  std::int64_t PositionOf(std::int64_t seed) const;
  const std::string& Text() const { return text_; }

  // The seeds at positions pos and after, in order: what a sweep that
  // stopped before position pos has still to run. REQUIRES: 0 <= pos <= size().
  SeedSet Suffix(std::int64_t pos) const;
  // The same seeds in the same order, however written ("0:5,5:9" and "0:9").
  bool SameSeeds(const SeedSet& other) const;

 private:
  struct Range {
    std::int64_t first = 0;  // first seed
    std::int64_t last = 0;   // last seed (inclusive, so that INT64_MAX can be one)
    std::int64_t pos = 0;    // position of `first` in the whole list
  };
  std::vector<Range> ranges_;
  std::int64_t size_ = 0;
  std::string text_;
};

}  // namespace explore

#endif  // EXPLORE_SEEDS_H_
