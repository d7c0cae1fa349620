#include "explore/results.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "explore/sweep.h"
#include "explore/version.h"

namespace explore {
namespace {

// Keys keep the order written, so "type" and "version" lead every record.
using json = nlohmann::ordered_json;

// The record types, as the "type" field spells them.
constexpr std::string_view kFailure = "failure";
constexpr std::string_view kSummary = "summary";
constexpr std::string_view kInconclusive = "inconclusive";
// The limits of an inconclusive record's "limit", as Cutoff has them.
constexpr std::string_view kLimitEvents = "max-events";
constexpr std::string_view kLimitTime = "max-time";

json knobsObject(const Workload& w, const Knobs& k) {
  json obj = json::object();
  for (const auto& [name, value] : AllKnobs(w, k)) {
    // Numeric knobs go out as JSON numbers, so that tools can compare them.
    json parsed = json::parse(value, nullptr, /*allow_exceptions=*/false);
    obj[name] = parsed.is_number() ? parsed : json(value);
  }
  return obj;
}

json header(std::string_view type, const Workload& w, const Knobs& k) {
  return json{{"type", type},
              {"version", kResultsVersion},
              {"build", BuildVersion()},
              {"workload", w.Name},
              {"knobs", knobsObject(w, k)}};
}

// Reads field `key` of the right kind into out; false when it is missing or
// of another kind.
template <typename T>
bool field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_integral_v<T>) {
    // Only a value T holds: a wider one read into T would wrap.
    if (it->is_number_unsigned()) {
      if (it->template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    } else if (it->is_number_integer()) {
      const auto v = it->template get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return false;
      }
    } else {
      return false;
    }
  } else {
    if (!it->is_number()) return false;
  }
  out = it->get<T>();
  return true;
}

// The workload and knobs a record names.
base::Error readWorkload(const json& j, const Catalog& catalog, const Workload*& w, Knobs& k) {
  std::string name;
  if (!field(j, "workload", name)) return base::Errorf("missing \"workload\"");
  w = catalog.Find(name);
  if (w == nullptr) return base::Errorf("unknown workload %q", name);
  k = DefaultKnobs(*w);
  auto knobs = j.find("knobs");
  if (knobs == j.end() || !knobs->is_object()) return base::Errorf("missing \"knobs\"");
  for (const auto& [key, value] : knobs->items()) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (base::Error err = SetKnob(*w, key, text, k)) return err;
  }
  return {};
}

std::string knobsText(const Workload& w, const Knobs& k) {
  std::string out;
  for (const auto& [name, value] : AllKnobs(w, k)) out += " --" + name + " " + value;
  return out;
}

}  // namespace

SeedSet MissingSeeds(const SeedSet& set, const base::Shard& shard, std::int64_t seedsRun) {
  // Positions below seedsRun * total hold exactly the shard's first seedsRun
  // seeds, and the suffix from there starts at a multiple of total, so the
  // same shard of it owns exactly the rest. No overflow: the product lies
  // below the set's size.
  return set.Suffix(seedsRun * shard.total);
}

std::string FailureRecord(const Workload& w, const Knobs& k, const SeedOutcome& o, const std::vector<int>& draws) {
  json j = header(kFailure, w, k);
  j["seed"] = o.Seed;
  j["class"] = o.Signature.Class.String();
  j["signature"] = o.Signature.Text;
  j["message"] = o.Message;
  if (!o.Why.Property.empty()) j["property"] = o.Why.Property;
  if (!o.Why.Facts.empty()) j["explanation"] = o.Why.Facts;
  j[std::string(IndexName(w))] = o.Where();
  if (!draws.empty()) j["draws"] = draws;
  return j.dump() + "\n";
}

std::string InconclusiveRecord(const Workload& w, const Knobs& k, const SeedOutcome& o) {
  json j = header(kInconclusive, w, k);
  j["seed"] = o.Seed;
  j["limit"] = o.Cut == Cutoff::MaxTime ? kLimitTime : kLimitEvents;
  j["stopped"] = o.Stopped;
  j[std::string(IndexName(w))] = o.Index;
  return j.dump() + "\n";
}

std::string SummaryRecord(const ResultsFile& file) {
  const SweepSummary& s = file.Summary;
  const RunFigures& f = file.Figures;
  json sum = header(kSummary, *s.W, s.K);
  sum["seeds"] = s.Seeds.Text();
  sum["shard_index"] = file.Shard.index;
  sum["shard_total"] = file.Shard.total;
  sum["seeds_run"] = s.SeedsRun;
  sum["failed"] = s.Failures.Count();
  // Only when there are any, so that a file of a sweep without them is what
  // it was before they were counted.
  if (s.Inconclusive.Count() > 0) sum["inconclusive"] = s.Inconclusive.Count();
  sum["check_determinism"] = s.CheckDeterminism;
  sum["jobs"] = f.Jobs;
  // Milliseconds are as fine as a wall clock on a shared machine means.
  sum["elapsed_seconds"] = std::round(f.ElapsedSeconds * 1000) / 1000;
  sum["seeds_per_second"] =
      f.ElapsedSeconds > 0 ? std::round(static_cast<double>(s.SeedsRun) / f.ElapsedSeconds * 10) / 10 : 0.0;
  if (file.Interrupted) {
    sum["interrupted"] = true;
    sum["seeds_missing"] = MissingSeeds(s.Seeds, file.Shard, s.SeedsRun).Text();
  }
  if (const Coverage* c = file.Covered) {
    const RunCoverage& t = c->Totals();
    json cov = json::object();
    cov["runs"] = c->Runs();
    cov["distinct_states"] = c->DistinctStates();
    // Only when it is an estimate, so that an exact count reads as it did.
    if (c->Estimated()) cov["distinct_states_estimated"] = true;
    cov["role_events"] = t.RoleEvents;
    cov["fences"] = t.Fences;
    cov["promotions"] = t.Promotions;
    cov["reorderings"] = t.Reorderings;
    cov["holes"] = t.Holes;
    cov["ties"] = t.Ties;
    const auto points = c->Curve();
    json curve = json::array();
    const std::size_t step = std::max<std::size_t>(1, (points.size() + 199) / 200);
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i % step == 0 || i + 1 == points.size()) curve.push_back({points[i].first, points[i].second});
    }
    cov["curve"] = std::move(curve);
    sum["coverage"] = std::move(cov);
  }
  if (const std::optional<GuidedFigures>& g = file.Guided) {
    sum["guided"] = json{{"prefix", g->Prefix}, {"mutated", g->Mutated}, {"pool", g->Pool}, {"admitted", g->Admitted}};
  }
  return sum.dump() + "\n";
}

std::string FormatResults(const ResultsFile& f, const std::vector<SeedOutcome>& failures) {
  std::string out;
  for (const SeedOutcome& o : failures) {
    out += o.Inconclusive() ? InconclusiveRecord(*f.Summary.W, f.Summary.K, o)
                            : FailureRecord(*f.Summary.W, f.Summary.K, o);
  }
  return out + SummaryRecord(f);
}

namespace {

// Reads a results file a line at a time into a ResultsFile, keeping of the
// failures only their tally and their seeds (to check against the summary).
class Reader {
 public:
  Reader(std::string_view name, const Catalog& catalog, FailureVisitor each)
      : name_(name), catalog_(catalog), each_(std::move(each)) {}

  base::Error Line(std::string_view line) {
    ++lineNo_;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
    if (base::Error err = record(line)) return base::Errorf("%s:%d: %v", name_, lineNo_, err);
    return {};
  }

  std::pair<ResultsFile, base::Error> Finish() {
    if (!haveSummary_) {
      return {ResultsFile{}, base::Errorf("%s: no summary record (was the sweep interrupted?)", name_)};
    }
    return {std::move(file_), base::Error()};
  }

 private:
  base::Error record(std::string_view line) {
    if (haveSummary_) return base::Errorf("record after the summary record");
    const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return base::Errorf("not a JSON object");
    // Any integer is a version, compared whole: 4294967297 is not 1.
    const auto version = j.find("version");
    if (version == j.end() || !version->is_number_integer()) return base::Errorf("missing \"version\"");
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != kResultsVersion) {
      return base::Errorf("version %s records are not supported (want %d)", version->dump(), kResultsVersion);
    }
    std::string type;
    field(j, "type", type);
    const Workload* w = nullptr;
    Knobs k;
    if (base::Error err = readWorkload(j, catalog_, w, k)) return err;
    if (file_.Summary.W == nullptr) {
      file_.Summary.W = w;
      file_.Summary.K = k;
    } else if (w != file_.Summary.W || knobsText(*w, k) != knobsText(*w, file_.Summary.K)) {
      return base::Errorf("workload or knobs differ from the file's first record");
    }
    if (type == kFailure) return failure(j, *w);
    if (type == kInconclusive) return inconclusive(j, *w);
    if (type == kSummary) return summary(j);
    return base::Errorf("unknown record type %q", type);
  }

  base::Error failure(const json& j, const Workload& w) {
    SeedOutcome o;
    o.Failed = true;
    std::string cls;
    if (!field(j, "seed", o.Seed) || !field(j, "class", cls) || !field(j, "signature", o.Signature.Text) ||
        !field(j, "message", o.Message) || !field(j, std::string(IndexName(w)).c_str(), o.Index)) {
      return base::Errorf("failure record lacks a field");
    }
    auto [parsed, err] = ParseFailureClass(cls);
    if (err) return err;
    o.Signature.Class = parsed;
    // What broke and why; files written before they were recorded lack them.
    field(j, "property", o.Why.Property);
    field(j, "explanation", o.Why.Facts);
    if (auto it = j.find("draws"); it != j.end()) {
      std::vector<int>& draws = file_.WalkDraws[o.Seed];
      if (!it->is_array()) return base::Errorf("failure record's draws are not a list");
      for (const json& d : *it) {
        if (!d.is_number_integer() || d.get<std::int64_t>() < 0 || d.get<std::int64_t>() > INT32_MAX) {
          return base::Errorf("failure record's draws hold %s, not a draw", d.dump());
        }
        draws.push_back(static_cast<int>(d.get<std::int64_t>()));
      }
    }
    if (each_) each_(o);
    // Positions are the records' order until the summary names the seeds.
    const auto at = static_cast<std::int64_t>(seeds_.size());
    seeds_.push_back(o.Seed);
    file_.Summary.Failures.Add(at, o);
    return {};
  }

  base::Error inconclusive(const json& j, const Workload& w) {
    SeedOutcome o;
    std::string limit;
    if (!field(j, "seed", o.Seed) || !field(j, "limit", limit) || !field(j, "stopped", o.Stopped) ||
        !field(j, std::string(IndexName(w)).c_str(), o.Index)) {
      return base::Errorf("inconclusive record lacks a field");
    }
    if (limit == kLimitEvents) {
      o.Cut = Cutoff::MaxEvents;
    } else if (limit == kLimitTime) {
      o.Cut = Cutoff::MaxTime;
    } else {
      return base::Errorf("inconclusive record's limit %q is neither %q nor %q", limit, kLimitEvents, kLimitTime);
    }
    const auto at = static_cast<std::int64_t>(cutSeeds_.size());
    cutSeeds_.push_back(o.Seed);
    file_.Summary.Inconclusive.Add(at, o);
    return {};
  }

  // The seeds of one kind of record, in record order, checked against the
  // summary's seeds: each in the set, reached, and in seed-set order.
  base::Error checkSeeds(const std::vector<std::int64_t>& recorded, std::string_view what,
                         const std::string& list) const {
    const SweepSummary& s = file_.Summary;
    const base::Shard& shard = file_.Shard;
    std::int64_t last = -1;
    for (std::int64_t seed : recorded) {
      const std::int64_t pos = s.Seeds.PositionOf(seed);
      if (pos < 0) return base::Errorf("%s of seed %d, which is not in the seeds %s", what, seed, list);
      if (file_.Interrupted && pos / shard.total >= s.SeedsRun) {
        return base::Errorf("%s of seed %d, which the interrupted sweep did not reach", what, seed);
      }
      if (pos <= last) return base::Errorf("%s of seed %d out of seed-set order", what, seed);
      last = pos;
    }
    return {};
  }

  base::Error summary(const json& j) {
    SweepSummary& s = file_.Summary;
    std::int64_t failed = 0;
    std::string seeds;
    if (!field(j, "seeds", seeds) || !field(j, "shard_index", file_.Shard.index) ||
        !field(j, "shard_total", file_.Shard.total) || !field(j, "seeds_run", s.SeedsRun) ||
        !field(j, "failed", failed) || !field(j, "check_determinism", s.CheckDeterminism) ||
        !field(j, "jobs", file_.Figures.Jobs) || !field(j, "elapsed_seconds", file_.Figures.ElapsedSeconds)) {
      return base::Errorf("summary record lacks a field");
    }
    if (j.contains("interrupted") && !field(j, "interrupted", file_.Interrupted)) {
      return base::Errorf("summary record lacks a field");
    }
    // Files of sweeps that had none, and files written before they were
    // counted, leave it out.
    std::int64_t cut = 0;
    if (j.contains("inconclusive") && !field(j, "inconclusive", cut)) {
      return base::Errorf("summary record lacks a field");
    }
    if (cut != static_cast<std::int64_t>(cutSeeds_.size())) {
      return base::Errorf("summary counts %d inconclusive runs, the file holds %d", cut, cutSeeds_.size());
    }
    const base::Shard& shard = file_.Shard;
    if (shard.total < 1 || shard.index < 0 || shard.index >= shard.total) {
      return base::Errorf("shard %d of %d is out of range", shard.index, shard.total);
    }
    if (s.SeedsRun < 0 || s.SeedsRun < failed) {
      return base::Errorf("summary counts %d seeds run and %d failed", s.SeedsRun, failed);
    }
    if (failed != static_cast<std::int64_t>(seeds_.size())) {
      return base::Errorf("summary counts %d failures, the file holds %d", failed, seeds_.size());
    }
    // The seeds the file speaks of: a failure of any other seed, or more
    // seeds run than the set holds, is a file that was edited or mixed up.
    base::Error setErr;
    std::tie(s.Seeds, setErr) = SeedSet::Parse(seeds);
    if (setErr) return setErr;
    if (s.SeedsRun > s.Seeds.size()) {
      return base::Errorf("summary counts %d seeds run of the %d seeds in %s", s.SeedsRun, s.Seeds.size(), seeds);
    }
    const SeedSet& set = s.Seeds;
    // A guided sweep's: its prefix, so that a merged report's header names
    // the sweep that ran (the prefix always spelt out).
    if (auto g = j.find("guided"); g != j.end()) {
      std::int64_t prefix = 0;
      if (!g->is_object() || !field(*g, "prefix", prefix) || prefix < 0 || prefix > set.size()) {
        return base::Errorf("summary's guided figures lack a prefix within the seeds");
      }
      s.Guided = base::Sprintf(" --guided --guided-prefix %d", prefix);
    }
    // An interrupted shard ran fewer seeds than it holds.
    if (file_.Interrupted && s.SeedsRun >= OwnedCount(set.size(), shard)) {
      return base::Errorf("interrupted, yet counts %d seeds run of the %d seeds of shard %d of %d", s.SeedsRun,
                          OwnedCount(set.size(), shard), shard.index, shard.total);
    }
    if (base::Error err = checkSeeds(seeds_, "failure", seeds)) return err;
    if (base::Error err = checkSeeds(cutSeeds_, "inconclusive run", seeds)) return err;
    if (s.SeedsRun < failed + cut) {
      return base::Errorf("summary counts %d seeds run, %d failed and %d inconclusive", s.SeedsRun, failed, cut);
    }
    s.Failures.Renumber([&set](std::int64_t seed) { return set.PositionOf(seed); });
    s.Inconclusive.Renumber([&set](std::int64_t seed) { return set.PositionOf(seed); });
    seeds_.clear();
    seeds_.shrink_to_fit();
    cutSeeds_.clear();
    cutSeeds_.shrink_to_fit();
    haveSummary_ = true;
    return {};
  }

  std::string_view name_;
  const Catalog& catalog_;
  FailureVisitor each_;
  ResultsFile file_;
  std::vector<std::int64_t> seeds_;  // the failing seeds, in record order: 8 bytes a failure
  std::vector<std::int64_t> cutSeeds_;  // the inconclusive runs' seeds, likewise
  int lineNo_ = 0;
  bool haveSummary_ = false;
};

}  // namespace

std::pair<ResultsFile, base::Error> ParseResults(std::string_view text, std::string_view name,
                                                 const Catalog& catalog, const FailureVisitor& each) {
  Reader reader(name, catalog, each);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    if (base::Error err = reader.Line(text.substr(start, nl - start))) return {ResultsFile{}, err};
    start = nl + 1;
  }
  return reader.Finish();
}

std::pair<ResultsFile, base::Error> ReadResultsFile(const std::string& path, const Catalog& catalog) {
  Reader reader(path, catalog, {});
  if (base::Error err = base::ReadLines(path, kMaxResultsLineBytes,
                                        [&reader](std::string_view line) { return reader.Line(line); })) {
    return {ResultsFile{}, err};
  }
  return reader.Finish();
}

std::string InterruptedText(const SeedSet& set, const base::Shard& shard, std::int64_t seedsRun) {
  const std::int64_t owned = OwnedCount(set.size(), shard);
  const std::string missing = MissingSeeds(set, shard, seedsRun).Text();
  if (shard.total == 1) {
    return base::Sprintf("seeds %s: interrupted after %d of %d seeds; to finish, sweep --seeds %s", set.Text(),
                         seedsRun, owned, missing);
  }
  return base::Sprintf("seeds %s: shard %d of %d interrupted after %d of %d seeds; to finish, sweep --seeds %s --shard %d/%d",
                       set.Text(), shard.index, shard.total, seedsRun, owned, missing, shard.index, shard.total);
}

std::pair<SweepSummary, base::Error> Merge(const std::vector<ResultsFile>& files) {
  auto fail = [](const base::Error& e) { return std::pair{SweepSummary{}, e}; };
  if (files.empty()) return fail(base::Errorf("nothing to merge"));
  const SweepSummary& first = files.front().Summary;
  SweepSummary out;
  out.W = first.W;
  out.K = first.K;
  out.CheckDeterminism = first.CheckDeterminism;
  out.Guided = first.Guided;

  // One part per file, until an interrupted part absorbs the part of its
  // missing seeds (same shard): together they are the uninterrupted file.
  struct Part {
    SeedSet set;
    std::string list;
    base::Shard shard;
    std::int64_t run = 0;
    bool interrupted = false;
    FailureTally failures;  // positions in `set`
    InconclusiveTally cut;  // positions in `set`
  };
  std::vector<Part> parts;
  for (const ResultsFile& f : files) {
    const SweepSummary& s = f.Summary;
    if (s.W != out.W || knobsText(*s.W, s.K) != knobsText(*out.W, out.K)) {
      return fail(base::Errorf("cannot merge %s%s with %s%s", out.W->Name, knobsText(*out.W, out.K), s.W->Name,
                               knobsText(*s.W, s.K)));
    }
    if (s.CheckDeterminism != out.CheckDeterminism) {
      return fail(base::Errorf("cannot merge sweeps with and without --check-determinism"));
    }
    if (s.Guided != out.Guided) return fail(base::Errorf("cannot merge sweeps guided differently"));
    parts.push_back(Part{s.Seeds, s.Seeds.Text(), f.Shard, s.SeedsRun, f.Interrupted, s.Failures, s.Inconclusive});
  }
  auto addGroups = [](const FailureTally& from, const SeedSet& to, FailureTally& into) {
    for (const FailureGroup* g : from.Groups()) {
      FailureGroup moved = *g;
      for (auto& [pos, seed] : moved.Seeds) pos = to.PositionOf(seed);
      into.AddGroup(moved);
    }
  };
  auto addCut = [](const InconclusiveTally& from, const SeedSet& to, InconclusiveTally& into) {
    InconclusiveTally moved = from;
    moved.Renumber([&to](std::int64_t seed) { return to.PositionOf(seed); });
    into.AddAll(moved);
  };
  for (bool folded = true; folded;) {
    folded = false;
    for (std::size_t i = 0; i < parts.size() && !folded; ++i) {
      if (!parts[i].interrupted) continue;
      const SeedSet missing = MissingSeeds(parts[i].set, parts[i].shard, parts[i].run);
      for (std::size_t j = 0; j < parts.size() && !folded; ++j) {
        Part& a = parts[i];
        const Part& b = parts[j];
        if (j == i || b.shard.index != a.shard.index || b.shard.total != a.shard.total || !b.set.SameSeeds(missing)) {
          continue;
        }
        if (__builtin_add_overflow(a.run, b.run, &a.run)) {
          return fail(base::Errorf("cannot merge: more than %d seeds run in all", INT64_MAX));
        }
        a.interrupted = b.interrupted;
        addGroups(b.failures, a.set, a.failures);
        addCut(b.cut, a.set, a.cut);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(j));
        folded = true;
      }
    }
  }

  // Seed-set lists in order of first appearance, each with its shards.
  std::vector<std::string> lists;
  std::map<std::string, std::pair<std::int64_t, std::set<std::int64_t>>> shards;  // list -> (total, indices)
  std::map<std::string, std::string> interrupted;                                // list -> what is missing
  for (const Part& p : parts) {
    auto [it, fresh] = shards.try_emplace(p.list, p.shard.total, std::set<std::int64_t>{});
    if (fresh) lists.push_back(p.list);
    if (it->second.first != p.shard.total) {
      return fail(base::Errorf("seeds %s split into %d and into %d shards", p.list, it->second.first, p.shard.total));
    }
    if (!it->second.second.insert(p.shard.index).second) {
      return fail(base::Errorf("seeds %s: shard %d of %d given twice", p.list, p.shard.index, p.shard.total));
    }
    // Each file ran at most its own seeds, but files of overlapping sets are
    // refused only below: add with a check.
    if (__builtin_add_overflow(out.SeedsRun, p.run, &out.SeedsRun)) {
      return fail(base::Errorf("cannot merge: more than %d seeds run in all", INT64_MAX));
    }
    if (p.interrupted) {
      std::string& text = interrupted[p.list];
      text += (text.empty() ? "" : "; ") + InterruptedText(p.set, p.shard, p.run);
    }
  }
  // The union of the lists, each seed once: two lists that share a seed are
  // refused here.
  std::string all;
  for (const std::string& list : lists) all += (all.empty() ? "" : ",") + list;
  base::Error err;
  std::tie(out.Seeds, err) = SeedSet::Parse(all);
  if (err) return fail(base::Errorf("cannot merge: %v", err));
  const SeedSet& set = out.Seeds;
  for (const std::string& list : lists) {
    const auto& [total, indices] = shards[list];
    if (static_cast<std::int64_t>(indices.size()) != total) {
      out.Partial += (out.Partial.empty() ? "" : "; ") + ShardsText(list, {indices.begin(), indices.end()}, total);
    }
    if (auto it = interrupted.find(list); it != interrupted.end()) {
      out.Partial += (out.Partial.empty() ? "" : "; ") + it->second;
    }
  }
  for (const Part& p : parts) {
    addGroups(p.failures, set, out.Failures);
    addCut(p.cut, set, out.Inconclusive);
  }
  return {std::move(out), base::Error()};
}

}  // namespace explore
