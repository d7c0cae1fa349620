// Which LSNs a node's log holds, read from its WAL and its base snapshot.
#include "distsim/held.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace distsim {

bool Holds(const Storage& s, std::uint64_t lsn) {
  if (s.BaseSnapshot && lsn <= s.BaseSnapshot->LSN) return true;
  // The comparison looks only at LSN, so the zero block and value in the probe don't matter.
  return std::binary_search(s.WAL.begin(), s.WAL.end(), Write{lsn, 0, 0},
                            [](const Write& a, const Write& b) { return a.LSN < b.LSN; });
}

bool HoldsThrough(const Storage& s, std::uint64_t lsn) {
  const std::uint64_t base = s.BaseSnapshot ? s.BaseSnapshot->LSN : 0;
  if (lsn <= base) return true;
  // The WAL is ascending with one entry per LSN, so (base, lsn] is whole
  // exactly when it has lsn - base entries.
  const auto lsnLess = [](const Write& w, std::uint64_t l) { return w.LSN < l; };
  // Starting at base + 1 leaves out entries the snapshot already covers, which would inflate the
  // count. With base 2 and WAL 3, 4, asking for 4 finds 2 entries, equal to 4 - 2.
  const auto first = std::lower_bound(s.WAL.begin(), s.WAL.end(), base + 1, lsnLess);
  const auto last = std::lower_bound(s.WAL.begin(), s.WAL.end(), lsn + 1, lsnLess);
  return static_cast<std::uint64_t>(last - first) == lsn - base;
}

std::uint64_t FirstLacking(const Storage& s, std::uint64_t lsn) {
  std::uint64_t want = (s.BaseSnapshot ? s.BaseSnapshot->LSN : 0) + 1;
  for (const Write& w : s.WAL) {
    // Entries under the snapshot must be skipped, or the mismatch test below would stop the walk
    // at base + 1.
    if (w.LSN < want) continue;
    if (want > lsn || w.LSN != want) break;
    ++want;
  }
  // want is at least 1, so 0 can only mean nothing is lacking. WAL 1, 2, 4 asked through 4 stops
  // at 3.
  return want <= lsn ? want : 0;
}

std::string HeldLSNs(const Storage& s) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // A snapshot at LSN 0 would otherwise give the backward range 1-0.
  if (s.BaseSnapshot && s.BaseSnapshot->LSN > 0) ranges.emplace_back(1, s.BaseSnapshot->LSN);
  for (const Write& w : s.WAL) {
    if (!ranges.empty() && w.LSN <= ranges.back().second) continue;
    // Over base 5, LSN 6 stretches 1-5 to 1-6, while 8 opens its own range.
    if (!ranges.empty() && w.LSN == ranges.back().second + 1) {
      ranges.back().second = w.LSN;
    } else {
      ranges.emplace_back(w.LSN, w.LSN);
    }
  }
  if (ranges.empty()) return "none";
  std::string out;
  for (const auto& [from, to] : ranges) {
    out += (out.empty() ? "" : ", ") + (from == to ? base::Sprintf("%d", from) : base::Sprintf("%d-%d", from, to));
  }
  return out;
}

std::vector<std::uint64_t> Holes(const Storage& s) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t lsn = 1; lsn <= s.ReceivedLSN; ++lsn) {
    if (!Holds(s, lsn)) out.push_back(lsn);
  }
  return out;
}

}  // namespace distsim
