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
#include "explore/version.h"

namespace explore {
namespace {

// Keys keep the order written, so "type" and "version" lead every record.
using json = nlohmann::ordered_json;

// The record types, as the "type" field spells them.
constexpr std::string_view kFailure = "failure";
constexpr std::string_view kSummary = "summary";

json knobsObject(const Workload& w, const Knobs& k) {
  json obj = json::object();
  for (const auto& [name, value] : AllKnobs(w, k)) {
    // Numeric knobs go out as JSON numbers, so that tools can compare them.
    json parsed = json::parse(value, nullptr, /*allow_exceptions=*/false);
    obj[name] = parsed.is_number() ? parsed : json(value);
  }
  return obj;
}

json header(std::string_view type, const SweepSummary& s) {
  return json{{"type", type},
              {"version", kResultsVersion},
              {"build", BuildVersion()},
              {"workload", s.W->Name},
              {"knobs", knobsObject(*s.W, s.K)}};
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

std::string FormatResults(const SweepSummary& s, const base::Shard& shard, const RunFigures& f) {
  std::string out;
  for (const SeedOutcome& o : s.Failures) {
    json j = header(kFailure, s);
    j["seed"] = o.Seed;
    j["class"] = o.Signature.Class.String();
    j["signature"] = o.Signature.Text;
    j["message"] = o.Message;
    if (!o.Why.Property.empty()) j["property"] = o.Why.Property;
    if (!o.Why.Facts.empty()) j["explanation"] = o.Why.Facts;
    j[std::string(IndexName(*s.W))] = o.Index;
    out += j.dump() + "\n";
  }
  json sum = header(kSummary, s);
  sum["seeds"] = s.Seeds;
  sum["shard_index"] = shard.index;
  sum["shard_total"] = shard.total;
  sum["seeds_run"] = s.SeedsRun;
  sum["failed"] = s.Failures.size();
  sum["check_determinism"] = s.CheckDeterminism;
  sum["jobs"] = f.Jobs;
  // Milliseconds are as fine as a wall clock on a shared machine means.
  sum["elapsed_seconds"] = std::round(f.ElapsedSeconds * 1000) / 1000;
  sum["seeds_per_second"] =
      f.ElapsedSeconds > 0 ? std::round(static_cast<double>(s.SeedsRun) / f.ElapsedSeconds * 10) / 10 : 0.0;
  out += sum.dump() + "\n";
  return out;
}

std::pair<ResultsFile, base::Error> ParseResults(std::string_view text, std::string_view name,
                                                 const Catalog& catalog) {
  ResultsFile file;
  bool haveSummary = false;
  std::vector<SeedOutcome> failures;
  int lineNo = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    ++lineNo;
    auto fail = [&](const base::Error& why) {
      return std::pair{ResultsFile{}, base::Errorf("%s:%d: %v", name, lineNo, why)};
    };
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (haveSummary) return fail(base::Errorf("record after the summary record"));
    const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return fail(base::Errorf("not a JSON object"));
    // Any integer is a version, compared whole: 4294967297 is not 1.
    const auto version = j.find("version");
    if (version == j.end() || !version->is_number_integer()) return fail(base::Errorf("missing \"version\""));
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != kResultsVersion) {
      return fail(
          base::Errorf("version %s records are not supported (want %d)", version->dump(), kResultsVersion));
    }
    std::string type;
    field(j, "type", type);
    const Workload* w = nullptr;
    Knobs k;
    if (base::Error err = readWorkload(j, catalog, w, k)) return fail(err);
    if (file.Summary.W == nullptr) {
      file.Summary.W = w;
      file.Summary.K = k;
    } else if (w != file.Summary.W || knobsText(*w, k) != knobsText(*w, file.Summary.K)) {
      return fail(base::Errorf("workload or knobs differ from the file's first record"));
    }
    if (type == kFailure) {
      SeedOutcome o;
      o.Failed = true;
      std::string cls;
      if (!field(j, "seed", o.Seed) || !field(j, "class", cls) || !field(j, "signature", o.Signature.Text) ||
          !field(j, "message", o.Message) || !field(j, std::string(IndexName(*w)).c_str(), o.Index)) {
        return fail(base::Errorf("failure record lacks a field"));
      }
      o.Signature.Class = FailureClass(cls);
      // What broke and why; files written before they were recorded lack them.
      field(j, "property", o.Why.Property);
      field(j, "explanation", o.Why.Facts);
      failures.push_back(std::move(o));
    } else if (type == kSummary) {
      SweepSummary& s = file.Summary;
      std::int64_t failed = 0;
      if (!field(j, "seeds", s.Seeds) || !field(j, "shard_index", file.Shard.index) ||
          !field(j, "shard_total", file.Shard.total) || !field(j, "seeds_run", s.SeedsRun) ||
          !field(j, "failed", failed) || !field(j, "check_determinism", s.CheckDeterminism) ||
          !field(j, "jobs", file.Figures.Jobs) || !field(j, "elapsed_seconds", file.Figures.ElapsedSeconds)) {
        return fail(base::Errorf("summary record lacks a field"));
      }
      if (file.Shard.total < 1 || file.Shard.index < 0 || file.Shard.index >= file.Shard.total) {
        return fail(base::Errorf("shard %d of %d is out of range", file.Shard.index, file.Shard.total));
      }
      if (s.SeedsRun < 0 || s.SeedsRun < failed) {
        return fail(base::Errorf("summary counts %d seeds run and %d failed", s.SeedsRun, failed));
      }
      if (failed != static_cast<std::int64_t>(failures.size())) {
        return fail(base::Errorf("summary counts %d failures, the file holds %d", failed, failures.size()));
      }
      // The seeds the file speaks of: a failure of any other seed, or more
      // seeds run than the set holds, is a file that was edited or mixed up.
      auto [set, setErr] = SeedSet::Parse(s.Seeds);
      if (setErr) return fail(setErr);
      if (s.SeedsRun > set.size()) {
        return fail(base::Errorf("summary counts %d seeds run of the %d seeds in %s", s.SeedsRun, set.size(), s.Seeds));
      }
      for (const SeedOutcome& o : failures) {
        if (set.PositionOf(o.Seed) < 0) {
          return fail(base::Errorf("failure of seed %d, which is not in the seeds %s", o.Seed, s.Seeds));
        }
      }
      haveSummary = true;
    } else {
      return fail(base::Errorf("unknown record type %q", type));
    }
  }
  if (!haveSummary) return {ResultsFile{}, base::Errorf("%s: no summary record (was the sweep interrupted?)", name)};
  file.Summary.Failures = std::move(failures);
  return {std::move(file), base::Error()};
}

std::pair<ResultsFile, base::Error> ReadResultsFile(const std::string& path, const Catalog& catalog) {
  auto [text, err] = base::ReadFileLimited(path, kMaxResultsBytes);
  if (err) return {ResultsFile{}, err};
  return ParseResults(text, path, catalog);
}

std::pair<SweepSummary, base::Error> Merge(const std::vector<ResultsFile>& files) {
  auto fail = [](const base::Error& e) { return std::pair{SweepSummary{}, e}; };
  if (files.empty()) return fail(base::Errorf("nothing to merge"));
  const SweepSummary& first = files.front().Summary;
  SweepSummary out;
  out.W = first.W;
  out.K = first.K;
  out.CheckDeterminism = first.CheckDeterminism;
  // Seed-set lists in order of first appearance, each with its shards.
  std::vector<std::string> lists;
  std::map<std::string, std::pair<std::int64_t, std::set<std::int64_t>>> shards;  // list -> (total, indices)
  for (const ResultsFile& f : files) {
    const SweepSummary& s = f.Summary;
    if (s.W != out.W || knobsText(*s.W, s.K) != knobsText(*out.W, out.K)) {
      return fail(base::Errorf("cannot merge %s%s with %s%s", out.W->Name, knobsText(*out.W, out.K), s.W->Name,
                               knobsText(*s.W, s.K)));
    }
    if (s.CheckDeterminism != out.CheckDeterminism) {
      return fail(base::Errorf("cannot merge sweeps with and without --check-determinism"));
    }
    auto [it, fresh] = shards.try_emplace(s.Seeds, f.Shard.total, std::set<std::int64_t>{});
    if (fresh) lists.push_back(s.Seeds);
    if (it->second.first != f.Shard.total) {
      return fail(base::Errorf("seeds %s split into %d and into %d shards", s.Seeds, it->second.first, f.Shard.total));
    }
    if (!it->second.second.insert(f.Shard.index).second) {
      return fail(base::Errorf("seeds %s: shard %d of %d given twice", s.Seeds, f.Shard.index, f.Shard.total));
    }
    // Each file ran at most its own seeds, but files of overlapping sets are
    // refused only below: add with a check.
    if (__builtin_add_overflow(out.SeedsRun, s.SeedsRun, &out.SeedsRun)) {
      return fail(base::Errorf("cannot merge: more than %d seeds run in all", INT64_MAX));
    }
  }
  for (const std::string& list : lists) out.Seeds += (out.Seeds.empty() ? "" : ",") + list;
  auto [set, err] = SeedSet::Parse(out.Seeds);
  if (err) return fail(base::Errorf("cannot merge: %v", err));
  for (const std::string& list : lists) {
    const auto& [total, indices] = shards[list];
    if (static_cast<std::int64_t>(indices.size()) == total) continue;
    out.Partial += (out.Partial.empty() ? "" : "; ") + ShardsText(list, {indices.begin(), indices.end()}, total);
  }
  std::vector<std::pair<std::int64_t, const SeedOutcome*>> failures;
  for (const ResultsFile& f : files) {
    for (const SeedOutcome& o : f.Summary.Failures) failures.emplace_back(set.PositionOf(o.Seed), &o);
  }
  std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [pos, o] : failures) out.Failures.push_back(*o);
  return {std::move(out), base::Error()};
}

}  // namespace explore
