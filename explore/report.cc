/*
 * Groups failed runs by signature, tallies runs that a limit cut short, and turns both into report
 * text and an exit status. A single outcome and a whole group enter a tally through the same merge
 * step, which keeps the full count but just the lowest-positioned seeds and the first one's
 * outcome, so parts can be added in any order. FormatReport reads the finished tallies from a
 * SweepSummary and prints the failure groups, then the cut runs; ReportStatus judges the same
 * tallies. Positions in one tally must refer to one seed set, since they decide which seed is
 * first.
 */
#include "explore/report.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/format.h"

namespace explore {

void FailureTally::Add(std::int64_t position, const SeedOutcome& o) {
  FailureGroup g;
  g.First = o;
  g.Count = 1;
  g.Seeds.emplace_back(position, o.Seed);
  AddGroup(g);
}

void FailureTally::AddGroup(const FailureGroup& g) {
  count_ += g.Count;
  // A linear search: a sweep has a handful of signatures, and one lookup per
  // failure costs far less than the run that failed.
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const FailureGroup& mine) { return mine.First.Signature == g.First.Signature; });
  if (it == groups_.end()) {
    groups_.push_back(g);
    return;
  }
  it->Count += g.Count;
  // Decided before Seeds is replaced below: afterwards the front would already be the merged one,
  // and a later First would stay beside an earlier seed. A group without seeds has no position to
  // compare, so it adds to the count alone.
  if (!g.Seeds.empty() && (it->Seeds.empty() || g.Seeds.front().first < it->Seeds.front().first)) it->First = g.First;
  std::vector<std::pair<std::int64_t, std::int64_t>> seeds;
  // Both lists ascend by position, which std::merge requires, and pairs compare by position first.
  std::merge(it->Seeds.begin(), it->Seeds.end(), g.Seeds.begin(), g.Seeds.end(), std::back_inserter(seeds));
  // Cutting after the merge loses nothing: the five lowest positions of the union are among the
  // five lowest of each side.
  if (seeds.size() > kFirstSeedsShown) seeds.resize(kFirstSeedsShown);
  it->Seeds = std::move(seeds);
}

// The pointers lead into groups_, so they hold until the next AddGroup, which may move the
// vector's elements.
std::vector<const FailureGroup*> FailureTally::Groups() const {
  std::vector<const FailureGroup*> out;
  for (const FailureGroup& g : groups_) out.push_back(&g);
  // A group that kept no seeds sorts after the others of equal count.
  auto firstPos = [](const FailureGroup* g) { return g->Seeds.empty() ? INT64_MAX : g->Seeds.front().first; };
  std::stable_sort(out.begin(), out.end(), [&](const FailureGroup* a, const FailureGroup* b) {
    return a->Count != b->Count ? a->Count > b->Count : firstPos(a) < firstPos(b);
  });
  return out;
}

void InconclusiveTally::Add(std::int64_t position, const SeedOutcome& o) {
  FailureGroup g;
  g.First = o;
  g.Count = 1;
  g.Seeds.emplace_back(position, o.Seed);
  // Wrapping the run as a tally of one leaves the rule for the first run and the seed limit to
  // AddAll alone.
  InconclusiveTally one;
  one.runs_ = std::move(g);
  one.byEvents_ = o.Cut == Cutoff::MaxEvents;
  one.byTime_ = o.Cut == Cutoff::MaxTime;
  AddAll(one);
}

void InconclusiveTally::AddAll(const InconclusiveTally& other) {
  if (other.runs_.Count == 0) return;
  byEvents_ = byEvents_ || other.byEvents_;
  byTime_ = byTime_ || other.byTime_;
  // True also while this tally is empty, so that the first run added supplies First. It has to be
  // worked out before Seeds is overwritten at the end.
  const bool earlier = runs_.Seeds.empty() ||
                       (!other.runs_.Seeds.empty() && other.runs_.Seeds.front().first < runs_.Seeds.front().first);
  if (earlier) runs_.First = other.runs_.First;
  runs_.Count += other.runs_.Count;
  std::vector<std::pair<std::int64_t, std::int64_t>> seeds;
  std::merge(runs_.Seeds.begin(), runs_.Seeds.end(), other.runs_.Seeds.begin(), other.runs_.Seeds.end(),
             std::back_inserter(seeds));
  if (seeds.size() > kFirstSeedsShown) seeds.resize(kFirstSeedsShown);
  runs_.Seeds = std::move(seeds);
}

std::string Percent(std::int64_t count, std::int64_t total) {
  // Halve both until the arithmetic below cannot overflow; only counts past
  // 4.6e14 lose precision, far beyond the two decimals shown.
  constexpr std::int64_t kMax = INT64_MAX / 20000 - 1;
  while (count > kMax || total > kMax) {
    count /= 2;
    total /= 2;
  }
  // Tested after the halving, which can itself bring a small total down to 0, and the next line
  // divides by it.
  if (total <= 0 || count < 0) return "0.00%";
  // Adding total, half of the divisor, rounds half up: 2 of 3 gives (40000 + 3) / 6 = 6667,
  // printed as 66.67%.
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
  // Walks the shard numbers and the ascending indices side by side; next is the first index not
  // yet passed, so a repeated index does no harm.
  for (std::int64_t i = 0; i < total; ++i) {
    while (next < indices.size() && indices[next] < i) ++next;
    if (next < indices.size() && indices[next] == i) continue;
    if (count < kNamed) missing += (missing.empty() ? "" : ", ") + base::Sprintf("%d", i);
    ++count;
    // Stops early once no index is left to meet, so a huge total costs no long loop. With indices
    // {0} and total 20, shards 1 to 10 are named, i = 11 makes count 11, and the 8 after it bring
    // it to 19: "and 9 more".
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

namespace {

// The section of the runs a limit cut short, after the failures: not a
// pass, not a failure, and a replay of the first shows the work left over.
std::string inconclusiveSection(const SweepSummary& s, std::string_view program) {
  // Callers check that the tally is not empty; otherwise First would be a default outcome and its
  // replay line meaningless.
  const InconclusiveTally& t = s.Inconclusive;
  const FailureGroup& g = t.Runs();
  std::string limits;
  // Runs of one sweep may hit different limits, so both can be named, joined by " or ".
  if (t.ByEvents()) limits = base::Sprintf("--max-events %d", s.K.Sim.MaxEvents);
  if (t.ByTime()) limits += (limits.empty() ? "" : " or ") + base::Sprintf("--max-time %d", s.K.Sim.MaxTime);
  std::string out = base::Sprintf(
      "\ninconclusive (stopped at %s before the workload's events ran out; not a pass): %d %s (%s of seeds run)\n",
      limits, g.Count, g.Count == 1 ? "seed" : "seeds", Percent(g.Count, s.SeedsRun));
  std::string list;
  for (const auto& [pos, seed] : g.Seeds) list += base::Sprintf(" %d", seed);
  out += base::Sprintf("   first seeds:%s%s\n", list, g.Count > static_cast<std::int64_t>(g.Seeds.size()) ? " ..." : "");
  out += base::Sprintf("   first: seed %d %s %d: %s\n", g.First.Seed, IndexName(*s.W), g.First.Index, g.First.Stopped);
  out += "   replay: " + ReplayCommand(*s.W, s.K, g.First.Seed, program) + "\n";
  return out;
}

}  // namespace

std::string FormatReport(const SweepSummary& s, std::string_view program) {
  std::string out = base::Sprintf("clusterexplore sweep %s --seeds %s", s.W->Name, s.Seeds.Text());
  // Knobs left at their defaults stay out of the header.
  for (const auto& [name, value] : NonDefaultKnobs(*s.W, s.K)) out += " --" + name + " " + value;
  if (s.CheckDeterminism) out += " --check-determinism";
  out += s.Guided;
  out += "\n";
  if (!s.Partial.empty()) out += "partial: " + s.Partial + "\n";
  const std::int64_t failed = s.Failures.Count();
  if (failed == 0) {
    out += base::Sprintf("%d seeds run, none failed\n", s.SeedsRun);
    if (s.Inconclusive.Count() > 0) out += inconclusiveSection(s, program);
    return out;
  }
  const std::vector<const FailureGroup*> groups = s.Failures.Groups();
  out += base::Sprintf("%d seeds run, %d failed (%s), %d %s\n", s.SeedsRun, failed, Percent(failed, s.SeedsRun),
                       groups.size(), groups.size() == 1 ? "signature" : "signatures");
  // Broken properties first, then the steps the model refused: a refusal
  // says the walk asked for the impossible, not that the protocol is unsafe.
  int n = 0;
  // The number n runs on across both passes: two violations and one refusal are numbered 1, 2 and
  // 3.
  for (const bool broken : {true, false}) {
    // Totals are gathered in a loop of their own because the section's heading, printed before its
    // groups, states them.
    std::int64_t seeds = 0, signatures = 0;
    for (const FailureGroup* g : groups) {
      if (g->First.BreaksProperty() != broken) continue;
      seeds += g->Count;
      ++signatures;
    }
    if (signatures == 0) continue;
    out += base::Sprintf("\n%s: %d %s, %d %s\n",
                         broken ? "property violations" : "step refusals (the model refused a step; no property broke)",
                         seeds, seeds == 1 ? "seed" : "seeds", signatures, signatures == 1 ? "signature" : "signatures");
    for (const FailureGroup* g : groups) {
      if (g->First.BreaksProperty() != broken) continue;
      out += base::Sprintf("\n%d. %s\n", ++n, g->First.Signature.String());
      const distsim::Explanation& why = g->First.Why;
      if (!why.Property.empty()) out += "   property: " + why.Property + "\n";
      if (broken && !why.Facts.empty()) out += "   violated: " + why.Facts + "\n";
      out += base::Sprintf("   %d %s (%s of seeds run)\n", g->Count, g->Count == 1 ? "seed" : "seeds",
                           Percent(g->Count, s.SeedsRun));
      // A guided sweep's mutated walks are no seeds: `replay --seed` of
      // their number runs another walk. They get lines of their own, each
      // with what replays it.
      std::string list, walks;
      // Sorts the kept seeds into plain ones, listed by number, and mutated walks, which get their
      // own lines. The group's first seed is left out of walks, as the "first" and "replay" lines
      // below already cover it.
      for (const auto& [pos, seed] : g->Seeds) {
        const auto walk = s.Replays.find(seed);
        if (walk == s.Replays.end()) {
          list += base::Sprintf(" %d", seed);
        } else if (seed != g->First.Seed) {
          walks += base::Sprintf("   mutated walk of seed %d: %s\n", seed, walk->second);
        }
      }
      // Count covers the whole group while Seeds is capped, so the dots mark failures that are not
      // listed.
      const char* more = g->Count > static_cast<std::int64_t>(g->Seeds.size()) ? " ..." : "";
      if (!list.empty()) out += base::Sprintf("   first seeds:%s%s\n", list, more);
      const std::string& msg = g->First.Message;
      const auto replay = s.Replays.find(g->First.Seed);
      const bool walked = replay != s.Replays.end();
      // Just the message's first line is shown; without a newline, find returns npos and substr
      // keeps it whole.
      out += base::Sprintf("   first: seed %d%s %s %d: %s\n", g->First.Seed, walked ? " (a mutated walk)" : "",
                           IndexName(*s.W), g->First.Where(), msg.substr(0, msg.find('\n')));
      out += "   replay: " + (walked ? replay->second : ReplayCommand(*s.W, s.K, g->First.Seed, program)) + "\n";
      out += walks;
      // With no seed list to carry the dots, they go on a line after the walks.
      if (list.empty() && *more != '\0') out += "   ...\n";
    }
  }
  if (s.Inconclusive.Count() > 0) out += inconclusiveSection(s, program);
  return out;
}

// Refusals alone give 0 unless failOnRefusal is set, and cut runs matter just when no failure has
// already given 1. Each group is judged by its First.
int ReportStatus(const SweepSummary& s, bool failOnRefusal, bool failOnInconclusive) {
  for (const FailureGroup* g : s.Failures.Groups()) {
    if (failOnRefusal || g->First.BreaksProperty()) return 1;
  }
  return failOnInconclusive && s.Inconclusive.Count() > 0 ? 1 : 0;
}

}  // namespace explore
