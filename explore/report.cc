#include "explore/report.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"

namespace explore {
namespace {

struct Group {
  const SeedOutcome* first = nullptr;
  std::size_t order = 0;  // position of the first seed among the failures
  std::int64_t count = 0;
  std::vector<std::int64_t> seeds;  // the first few
};

std::vector<Group> groupBySignature(const std::vector<SeedOutcome>& failures) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const SeedOutcome& f = failures[i];
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.first->Signature == f.Signature; });
    if (it == groups.end()) {
      groups.push_back(Group{&f, i, 0, {}});
      it = std::prev(groups.end());
    }
    ++it->count;
    if (it->seeds.size() < kFirstSeedsShown) it->seeds.push_back(f.Seed);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.count != b.count ? a.count > b.count : a.order < b.order;
  });
  return groups;
}

}  // namespace

std::string Percent(std::int64_t count, std::int64_t total) {
  // Halve both until the arithmetic below cannot overflow; only counts past
  // 4.6e14 lose precision, far beyond the two decimals shown.
  constexpr std::int64_t kMax = INT64_MAX / 20000 - 1;
  while (count > kMax || total > kMax) {
    count /= 2;
    total /= 2;
  }
  if (total <= 0 || count < 0) return "0.00%";
  const std::int64_t hundredths = (count * 20000 + total) / (2 * total);
  return base::Sprintf("%d.%02d%%", hundredths / 100, hundredths % 100);
}

std::string ShardsText(const std::string& list, const std::vector<std::int64_t>& indices, std::int64_t total) {
  std::string which;
  for (std::int64_t i : indices) which += (which.empty() ? "" : ", ") + base::Sprintf("%d", i);
  std::string out =
      base::Sprintf("seeds %s: %s %s of %d", list, indices.size() == 1 ? "shard" : "shards", which, total);
  // The shards still to run, so that the line says what to do next; a few
  // are named, the rest counted.
  constexpr std::int64_t kNamed = 10;
  std::string missing;
  std::int64_t count = 0;
  std::size_t next = 0;
  for (std::int64_t i = 0; i < total; ++i) {
    while (next < indices.size() && indices[next] < i) ++next;
    if (next < indices.size() && indices[next] == i) continue;
    if (count < kNamed) missing += (missing.empty() ? "" : ", ") + base::Sprintf("%d", i);
    ++count;
    if (count > kNamed && i + 1 < total && next >= indices.size()) {
      count += total - i - 1;  // the rest are all missing
      break;
    }
  }
  if (count == 0) return out;
  out += base::Sprintf("; missing %s %s", count == 1 ? "shard" : "shards", missing);
  if (count > kNamed) out += base::Sprintf(" and %d more", count - kNamed);
  return out;
}

std::string FormatReport(const SweepSummary& s, std::string_view program) {
  std::string out = base::Sprintf("clusterexplore sweep %s --seeds %s", s.W->Name, s.Seeds);
  for (const auto& [name, value] : NonDefaultKnobs(*s.W, s.K)) out += " --" + name + " " + value;
  if (s.CheckDeterminism) out += " --check-determinism";
  out += "\n";
  if (!s.Partial.empty()) out += "partial: " + s.Partial + "\n";
  const auto failed = static_cast<std::int64_t>(s.Failures.size());
  if (failed == 0) {
    out += base::Sprintf("%d seeds run, none failed\n", s.SeedsRun);
    return out;
  }
  const std::vector<Group> groups = groupBySignature(s.Failures);
  out += base::Sprintf("%d seeds run, %d failed (%s), %d %s\n", s.SeedsRun, failed, Percent(failed, s.SeedsRun),
                       groups.size(), groups.size() == 1 ? "signature" : "signatures");
  // Broken properties first, then the steps the model refused: a refusal
  // says the walk asked for the impossible, not that the protocol is unsafe.
  int n = 0;
  for (const bool broken : {true, false}) {
    std::int64_t seeds = 0, signatures = 0;
    for (const Group& g : groups) {
      if (g.first->BreaksProperty() != broken) continue;
      seeds += g.count;
      ++signatures;
    }
    if (signatures == 0) continue;
    out += base::Sprintf("\n%s: %d %s, %d %s\n",
                         broken ? "property violations" : "step refusals (the model refused a step; no property broke)",
                         seeds, seeds == 1 ? "seed" : "seeds", signatures, signatures == 1 ? "signature" : "signatures");
    for (const Group& g : groups) {
      if (g.first->BreaksProperty() != broken) continue;
      out += base::Sprintf("\n%d. %s\n", ++n, g.first->Signature.String());
      const distsim::Explanation& why = g.first->Why;
      if (!why.Property.empty()) out += "   property: " + why.Property + "\n";
      if (broken && !why.Facts.empty()) out += "   violated: " + why.Facts + "\n";
      out += base::Sprintf("   %d %s (%s of seeds run)\n", g.count, g.count == 1 ? "seed" : "seeds",
                           Percent(g.count, s.SeedsRun));
      std::string list;
      for (std::int64_t seed : g.seeds) list += base::Sprintf(" %d", seed);
      out += base::Sprintf("   first seeds:%s%s\n", list,
                           g.count > static_cast<std::int64_t>(g.seeds.size()) ? " ..." : "");
      const std::string& msg = g.first->Message;
      out += base::Sprintf("   first: seed %d %s %d: %s\n", g.first->Seed, IndexName(*s.W), g.first->Index,
                           msg.substr(0, msg.find('\n')));
      out += "   replay: " + ReplayCommand(*s.W, s.K, g.first->Seed, program) + "\n";
    }
  }
  return out;
}

int ReportStatus(const SweepSummary& s, bool failOnRefusal) {
  for (const SeedOutcome& o : s.Failures) {
    if (failOnRefusal || o.BreaksProperty()) return 1;
  }
  return 0;
}

}  // namespace explore
