#include "explore/seeds.h"

#include <algorithm>
#include <charconv>

namespace explore {
namespace {

std::pair<std::int64_t, bool> parseSeed(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  return {v, !text.empty() && ec == std::errc() && ptr == end};
}

}  // namespace

std::pair<SeedSet, base::Error> SeedSet::Parse(std::string_view text) {
  SeedSet set;
  auto fail = [&](std::string_view why) {
    return std::pair{SeedSet{}, base::Errorf("invalid seeds %q: %s", text, why)};
  };
  if (text.empty()) return fail("want A:B (A <= seed < B) or a list such as 8,10,25");
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    if (item.empty()) return fail("empty item");
    Range r;
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      auto [seed, ok] = parseSeed(item);
      if (!ok || seed == INT64_MAX) return fail(base::Sprintf("%q is not a seed", item));
      r.first = seed;
      r.end = seed + 1;
    } else {
      auto [a, aok] = parseSeed(item.substr(0, colon));
      auto [b, bok] = parseSeed(item.substr(colon + 1));
      if (!aok || !bok) return fail(base::Sprintf("%q is not a range A:B of seeds", item));
      if (a == b) return fail(base::Sprintf("range %s is empty (A <= seed < B)", item));
      if (a > b) return fail(base::Sprintf("range %s is reversed (A <= seed < B)", item));
      r.first = a;
      r.end = b;
    }
    for (const Range& other : set.ranges_) {
      if (r.first < other.end && other.first < r.end) {
        return fail(base::Sprintf("seed %d is given twice", std::max(r.first, other.first)));
      }
    }
    r.pos = set.size_;
    if (r.end - r.first > INT64_MAX - set.size_) return fail("too many seeds");
    set.size_ += r.end - r.first;
    set.ranges_.push_back(r);
    if (!set.text_.empty()) set.text_ += ',';
    set.text_ += std::string(item);
    start = comma + 1;
  }
  return {std::move(set), base::Error()};
}

std::int64_t SeedSet::At(std::int64_t pos) const {
  // The last range that starts at or before pos holds it.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), pos,
                             [](std::int64_t p, const Range& r) { return p < r.pos; });
  const Range& r = *std::prev(it);
  return r.first + (pos - r.pos);
}

std::int64_t SeedSet::PositionOf(std::int64_t seed) const {
  for (const Range& r : ranges_) {
    if (seed >= r.first && seed < r.end) return r.pos + (seed - r.first);
  }
  return -1;
}

}  // namespace explore
