/*
 * Parses a seed list into ranges and maps between seeds and positions without expanding them.
 * Parse appends ranges in written order and gives each the number of seeds before it; At,
 * PositionOf and Suffix depend on those positions. Distances between seeds are computed unsigned,
 * and Parse's limit on the total is what lets the other methods cast them back to signed.
 */
#include "explore/seeds.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "base/integer.h"

namespace explore {
namespace {

std::pair<std::int64_t, bool> parseSeed(std::string_view text) {
  std::int64_t v = 0;
  // v is listed before the call that fills it, but pair's constructor takes both arguments by
  // reference and so copies v after the parse.
  return {v, base::ParseDecimal(text, v) == base::NumError::kNone};
}

// b - a for a <= b, which may exceed INT64_MAX: computed unsigned.
std::uint64_t span(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

std::pair<SeedSet, base::Error> SeedSet::Parse(std::string_view text) {
  SeedSet set;
  auto fail = [&](std::string_view why) {
    return std::pair{SeedSet{}, base::Errorf("invalid seeds %q: %s", text, why)};
  };
  if (text.empty()) return fail("want A:B (A <= seed < B) or a list such as 8,10,25");
  std::size_t start = 0;
  // <= rather than < so that a trailing comma is seen as an empty item: "1," leaves start at 2,
  // the text's size. After the last item comma equals the size, and start moves past it.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    if (item.empty()) return fail("empty item");
    Range r;
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      auto [seed, ok] = parseSeed(item);
      if (!ok) return fail(base::Sprintf("%q is not a seed", item));
      r.first = seed;
      r.last = seed;
    } else {
      auto [a, aok] = parseSeed(item.substr(0, colon));
      auto [b, bok] = parseSeed(item.substr(colon + 1));
      if (!aok || !bok) return fail(base::Sprintf("%q is not a range A:B of seeds", item));
      if (a == b) return fail(base::Sprintf("range %s is empty (A <= seed < B)", item));
      if (a > b) return fail(base::Sprintf("range %s is reversed (A <= seed < B)", item));
      r.first = a;
      // Stored inclusive; b > a holds here, so b - 1 cannot overflow.
      r.last = b - 1;
    }
    for (const Range& other : set.ranges_) {
      // Two closed ranges overlap when each starts no later than the other ends; the larger start
      // is the lowest shared seed, 3 for "0:10,3".
      if (r.first <= other.last && other.first <= r.last) {
        return fail(base::Sprintf("seed %d is given twice", std::max(r.first, other.first)));
      }
    }
    r.pos = set.size_;
    // Positions are int64: the whole list holds at most INT64_MAX seeds,
    // and this item last - first + 1 of them.
    if (span(r.first, r.last) >= static_cast<std::uint64_t>(INT64_MAX - set.size_)) return fail("too many seeds");
    set.size_ += static_cast<std::int64_t>(span(r.first, r.last)) + 1;
    set.ranges_.push_back(r);
    if (!set.text_.empty()) set.text_ += ',';
    set.text_ += std::string(item);
    start = comma + 1;
  }
  return {std::move(set), base::Error()};
}

// Positions rise along ranges_ and the first is 0, so a valid pos always has a range before the
// upper bound. For "5:7,1,-2:0" the ranges start at 0, 2 and 3, and At(4) is -2 + 1 = -1.
std::int64_t SeedSet::At(std::int64_t pos) const {
  // The last range that starts at or before pos holds it.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), pos,
                             [](std::int64_t p, const Range& r) { return p < r.pos; });
  const Range& r = *std::prev(it);
  // first + offset lies in [first, last]: add as unsigned, where it cannot overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(r.first) + static_cast<std::uint64_t>(pos - r.pos));
}

std::int64_t SeedSet::PositionOf(std::int64_t seed) const {
  for (const Range& r : ranges_) {
    if (seed >= r.first && seed <= r.last) return r.pos + static_cast<std::int64_t>(span(r.first, seed));
  }
  return -1;
}

SeedSet SeedSet::Suffix(std::int64_t pos) const {
  SeedSet out;
  for (const Range& r : ranges_) {
    const std::int64_t len = static_cast<std::int64_t>(span(r.first, r.last)) + 1;
    // Ranges wholly before pos are dropped, and at most one is cut in the middle.
    // "0:10,500,600:700" from 12 skips two ranges and starts the third, at position 11, from seed
    // 601.
    if (r.pos + len <= pos) continue;
    Range cut = r;
    if (pos > r.pos) cut.first = At(pos);
    cut.pos = out.size_;
    out.size_ += static_cast<std::int64_t>(span(cut.first, cut.last)) + 1;
    out.ranges_.push_back(cut);
    if (!out.text_.empty()) out.text_ += ',';
    // A range's end is at most INT64_MAX - 1: only a single seed holds INT64_MAX.
    out.text_ += cut.first == cut.last ? base::Sprintf("%d", cut.first) : base::Sprintf("%d:%d", cut.first, cut.last + 1);
  }
  return out;
}

bool SeedSet::SameSeeds(const SeedSet& other) const {
  // Each set as maximal runs of consecutive seeds.
  auto runs = [](const std::vector<Range>& ranges) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Range& r : ranges) {
      // The INT64_MAX test must come first, since adding 1 to it would overflow. Only neighbours
      // in list order merge, so "5:9,0:5" stays two runs and differs from "0:9".
      if (!out.empty() && out.back().second != INT64_MAX && out.back().second + 1 == r.first) {
        out.back().second = r.last;
      } else {
        out.emplace_back(r.first, r.last);
      }
    }
    return out;
  };
  return runs(ranges_) == runs(other.ranges_);
}

}  // namespace explore
