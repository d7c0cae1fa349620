/*
 * Turns flag text into checked run settings and back, and holds the tables of knobs and workloads
 * those settings belong to. SetKnob finds the name in kKnobs, checks that the workload takes it
 * and calls that knob's parser, which writes into the caller's Knobs. The matching formatter
 * supplies the text that AllKnobs, NonDefaultKnobs and SeedCommand build on. Defaults and runs are
 * passed on to the workload's model through w.Runs. The tables are constant, so the settings that
 * change live in the Knobs object the caller owns.
 */
#include "explore/workload.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <limits>

#include "base/format.h"
#include "base/integer.h"

namespace explore {
namespace {

using distsim::SimWorkload;

// Most explorer steps a run may ask for: a bound in plain sight on the
// longest walk, far beyond the catalogue's 60.
constexpr int kMaxSteps = 1000000;
// The other knobs' bounds: far beyond any run worth making, and small enough
// that the model can run them (a jitter bound is drawn as a 63-bit integer;
// scheduled writes are queued before the run starts).
constexpr int kMaxWrites = 1000000;
constexpr std::uint64_t kMaxJitter = 1000000000;
constexpr int kMaxEvents = 100000000;
// Far enough below the 64-bit limit that a time at this bound plus the largest jitter still cannot
// wrap.
constexpr std::uint64_t kMaxTime = std::uint64_t{1} << 62;

// Puts the dashes back on the name so that an error can quote the flag as the user typed it. Int
// is deduced from lo, hi and out together, so the three must agree in type.
template <typename Int>
base::Error parseInt(std::string_view name, std::string_view text, Int lo, Int hi, Int& out) {
  return base::ParseBounded("--" + std::string(name), text, lo, hi, out);
}


base::Error parseSteps(std::string_view t, Knobs& k) { return parseInt("steps", t, 0, kMaxSteps, k.Steps); }
base::Error parseWrites(std::string_view t, Knobs& k) { return parseInt("writes", t, 0, kMaxWrites, k.Sim.Writes); }
// The type is spelled out because the literal 0 is an int while the bound is 64-bit unsigned, and
// deduction from the two would conflict. parseMaxTime does the same.
base::Error parseJitter(std::string_view t, Knobs& k) {
  return parseInt<std::uint64_t>("jitter-max", t, 0, kMaxJitter, k.Sim.JitterMax);
}
base::Error parseMaxEvents(std::string_view t, Knobs& k) {
  return parseInt("max-events", t, 0, kMaxEvents, k.Sim.MaxEvents);
}
base::Error parseMaxTime(std::string_view t, Knobs& k) {
  return parseInt<std::uint64_t>("max-time", t, 0, kMaxTime, k.Sim.MaxTime);
}
base::Error parseFaultRate(std::string_view t, Knobs& k) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so "0.5x" parses as 0.5 and only the
  // ptr test refuses it. The range test is written as a negation because from_chars accepts "nan",
  // which compares false with everything: v < 0 || v > 1 would let it through.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !(v >= 0 && v <= 1)) {
    return base::Errorf("invalid --fault-rate %q: want a probability from 0 to 1", t);
  }
  k.Sim.FaultRate = v;
  return {};
}
// Compares with each mode's own String(), the text formatMode writes, so a formatted mode always
// parses back. The match is exact, case included.
base::Error parseMode(std::string_view t, Knobs& k) {
  for (const distsim::CommitMode* m :
       {&distsim::CommitMode::SyncAll, &distsim::CommitMode::SyncQuorum, &distsim::CommitMode::BestEffort}) {
    if (m->String() == t) {
      k.Sim.Mode = *m;
      return {};
    }
  }
  return base::Errorf("invalid --mode %q: want sync_all, sync_quorum or best_effort", t);
}

base::Error parseVariant(std::string_view t, Knobs& k) {
  auto [set, err] = distsim::ParseVariants(t);
  // The model names no program; the command line says where the names are.
  if (err) return base::Errorf("invalid --variant %q: %s (clusterexplore variants lists them)", t, err.Message());
  // Replaces the whole set rather than adding to it, so a later --variant overrides an earlier one
  // and "none" clears it.
  k.Rules.Variants = set;
  return {};
}
// What --check may add to the safety checks every run makes.
constexpr std::string_view kCheckProgress = "progress";
constexpr std::string_view kCheckNone = "none";
base::Error parseCheck(std::string_view t, Knobs& k) {
  if (t != kCheckProgress && t != kCheckNone) return base::Errorf("invalid --check %q: want progress or none", t);
  k.Rules.CheckProgress = t == kCheckProgress;
  return {};
}

// These texts are also what AllKnobs and NonDefaultKnobs compare to decide whether a knob differs
// from its default, so each must be a text its own parser accepts, and values that print alike
// count as equal.
std::string formatSteps(const Knobs& k) { return base::Sprintf("%d", k.Steps); }
std::string formatWrites(const Knobs& k) { return base::Sprintf("%d", k.Sim.Writes); }
std::string formatJitter(const Knobs& k) { return base::Sprintf("%d", k.Sim.JitterMax); }
std::string formatFaultRate(const Knobs& k) { return base::Sprintf("%v", k.Sim.FaultRate); }
std::string formatMaxEvents(const Knobs& k) { return base::Sprintf("%d", k.Sim.MaxEvents); }
std::string formatMaxTime(const Knobs& k) { return base::Sprintf("%d", k.Sim.MaxTime); }
std::string formatMode(const Knobs& k) { return k.Sim.Mode.String(); }
std::string formatVariant(const Knobs& k) { return distsim::FormatVariants(k.Rules.Variants); }
std::string formatCheck(const Knobs& k) { return std::string(k.Rules.CheckProgress ? kCheckProgress : kCheckNone); }

// Row order is the order of the pairs in AllKnobs and NonDefaultKnobs, and so of the flags in
// commands. A name that a workload lists but this table lacks is left out of both, and SetKnob
// calls it unknown.
const Knob kKnobs[] = {
    {"steps", "N", "explorer steps per seed", parseSteps, formatSteps, false},
    {"mode", "MODE", "commit rule: sync_all, sync_quorum or best_effort", parseMode, formatMode, false},
    {"writes", "N", "writes scheduled", parseWrites, formatWrites, false},
    {"jitter-max", "N", "largest message delay, in time units", parseJitter, formatJitter, false},
    {"fault-rate", "P", "chance that one fault injection faults", parseFaultRate, formatFaultRate, false},
    {"max-events", "N", "most events a run executes", parseMaxEvents, formatMaxEvents, false},
    {"max-time", "T", "events later than this never run", parseMaxTime, formatMaxTime, false},
    {"variant", "NAME[,NAME]", "protocol variants to run under (clusterexplore variants lists them)", parseVariant,
     formatVariant, true},
    {"check", "progress", "also check progress: heal, run a quiet period, then demand every write commits",
     parseCheck, formatCheck, true},
};

}  // namespace

// The row keeps the address of recipe, so recipe must outlive it; a temporary would leave Sim
// dangling. A non-null Sim is also what makes the variant functions below treat the row as a
// simulator workload.
Workload SimulatorWorkload(const distsim::SimWorkload& recipe, std::vector<std::string_view> knobs,
                           std::vector<const distsim::CheckRow*> checks) {
  return Workload{recipe.Name, recipe.Summary, &kSimulatorModel, std::move(knobs), &recipe, std::move(checks)};
}

const Workload* Catalog::Find(std::string_view name) const {
  for (const Workload& w : rows_) {
    if (w.Name == name) return &w;
  }
  return nullptr;
}

// The static is initialised once even if several threads make the first call, and it lives until
// the program exits, so pointers from Find can be kept.
const Catalog& DefaultCatalog() {
  // Built on first use, after every recipe it names exists.
  static const Catalog catalog({
      Workload{"explorer", "random walk of cluster operations over the quorum cluster p, {r1, r2}", &kExplorerModel,
               {"steps", "variant", "check"}, nullptr, {}},
      SimulatorWorkload(SimWorkload::CommitSafety,
                        {"mode", "writes", "jitter-max", "max-events", "max-time", "variant", "check"}),
      SimulatorWorkload(SimWorkload::WithFaults,
                        {"mode", "writes", "jitter-max", "fault-rate", "max-events", "max-time", "variant", "check"}),
      SimulatorWorkload(SimWorkload::SyncAll,
                        {"mode", "writes", "jitter-max", "max-events", "max-time", "variant", "check"}),
      SimulatorWorkload(SimWorkload::Locks, {"max-events", "max-time", "variant", "check"}),
  });
  return catalog;
}

std::span<const Knob> KnobTable() { return kKnobs; }

const Knob* FindKnob(std::string_view name) {
  for (const Knob& k : kKnobs) {
    if (k.Name == name) return &k;
  }
  return nullptr;
}

bool Takes(const Workload& w, std::string_view knob) {
  for (std::string_view n : w.KnobNames) {
    if (n == knob) return true;
  }
  return false;
}

// Runs is nullptr in a default-built row and is not tested here, so each row must name its model
// before its knobs are asked for.
Knobs DefaultKnobs(const Workload& w) { return w.Runs->Defaults(w); }

std::string VariantsNotApplying(const Workload& w, const Knobs& k) {
  std::string out;
  if (w.Sim == nullptr) return out;
  for (const distsim::Variant& v : distsim::Variants()) {
    // The comma goes in only when a name is already there, so one variant gives "a" and two give
    // "a,b", in the order of the variant table.
    if (k.Rules.Variants.Has(v.ID) && !v.InSimulator) out += (out.empty() ? "" : ",") + std::string(v.Name);
  }
  return out;
}

// SetKnob does not call this, so a caller has to ask once the variants are set.
base::Error CheckVariantsApply(const Workload& w, const Knobs& k) {
  const std::string names = VariantsNotApplying(w, k);
  if (names.empty()) return {};
  return base::Errorf("variant %s does not apply to %s: its rule is not part of a simulator run (clusterexplore "
                      "variants says where each applies)",
                      names, w.Name);
}

base::Error SetKnob(const Workload& w, std::string_view name, std::string_view text, Knobs& k) {
  const Knob* knob = FindKnob(name);
  // Asked before Takes so that a misspelt flag is reported as unknown, not as one this workload
  // does not take.
  if (knob == nullptr) return base::Errorf("unknown knob --%s", name);
  if (!Takes(w, name)) return base::Errorf("workload %s does not take --%s", w.Name, name);
  // A refused text returns here, so the second ParseVariants below sees only text that has already
  // parsed once, and its error can be dropped.
  if (base::Error err = knob->Parse(text, k)) return err;
  // A named set of variants stands for those of its rules that can act on
  // the workload; a variant named alone is kept, and refused where it
  // cannot act (CheckVariantsApply).
  if (name == "variant" && w.Sim != nullptr) k.Rules.Variants = distsim::ParseVariants(text, true).first;
  return {};
}

std::vector<std::pair<std::string, std::string>> AllKnobs(const Workload& w, const Knobs& k) {
  std::vector<std::pair<std::string, std::string>> out;
  const Knobs defaults = DefaultKnobs(w);
  for (const Knob& knob : kKnobs) {
    if (!Takes(w, knob.Name)) continue;
    // With commit-safety's defaults the list ends at max-time; after --check progress it also
    // holds ("check", "progress").
    if (knob.OptIn && knob.Format(k) == knob.Format(defaults)) continue;
    out.emplace_back(std::string(knob.Name), knob.Format(k));
  }
  return out;
}

// The result is complete only together with the defaults: whoever reads it back must start from
// the same DefaultKnobs(w).
std::vector<std::pair<std::string, std::string>> NonDefaultKnobs(const Workload& w, const Knobs& k) {
  const Knobs defaults = DefaultKnobs(w);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Knob& knob : kKnobs) {
    if (Takes(w, knob.Name) && knob.Format(k) != knob.Format(defaults)) {
      out.emplace_back(std::string(knob.Name), knob.Format(k));
    }
  }
  return out;
}

std::string ShellWord(std::string_view text) {
  // all_of is true for an empty range, so empty text is ruled out first; unquoted, it would vanish
  // from the command instead of standing as an empty word.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == '-' || c == '+' || c == '=' || c == ':' || c == ',';
  });
  if (plain) return std::string(text);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string SeedCommand(std::string_view verb, const Workload& w, const Knobs& k, std::int64_t seed,
                        std::string_view program) {
  // Only program is quoted. The knob values come from the formatters, as numbers, mode names or
  // names joined by commas.
  std::string cmd = base::Sprintf("%s %s %s --seed %d", ShellWord(program), verb, w.Name, seed);
  for (const auto& [name, value] : NonDefaultKnobs(w, k)) cmd += " --" + name + " " + value;
  return cmd;
}

std::string ReplayCommand(const Workload& w, const Knobs& k, std::int64_t seed, std::string_view program) {
  return SeedCommand("replay", w, k, seed, program);
}

std::string_view IndexName(const Workload& w) { return w.Runs->IndexName; }

SeedOutcome RunSeed(const Workload& w, const Knobs& k, std::int64_t seed, bool hash, RunCoverage* cover) {
  return w.Runs->Run(w, k, seed, hash, cover);
}

}  // namespace explore
