/*
 * Writes a saved run out as text and reads such text back into a Counterexample, or into an error
 * that names the file and usually the line. Reading goes line by line through one loop that fills
 * a single Counterexample, followed by checks that need the whole file. The parser relies on line
 * order: the magic line, then the version, and the workload before its knobs and schedule lines,
 * which is the order the formatter writes. The line numbers kept while parsing let a later replay
 * check point back at the draws line that does not fit.
 */
#include "explore/cex.h"

#include "base/file.h"
#include "base/format.h"
#include "base/integer.h"
#include "explore/version.h"

namespace explore {
namespace {

constexpr std::string_view kMagic = "clusterexplore counterexample";

// Strips the carriage return too, so a file with CRLF line ends parses: " 4 0\r" becomes "4 0".
// Text of blanks alone gives an empty view, and past that test the second search must find a
// character.
std::string_view trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

template <typename Int>
bool parseInt(std::string_view text, Int& out) {
  return base::ParseDecimal(text, out) == base::NumError::kNone;
}

}  // namespace

base::Error CheckDrawLines(const Counterexample& c, const std::vector<std::size_t>& stepDraws,
                           const std::vector<int>& used, std::string& notice) {
  // Without draws the seed's own walk ran, so there are no lines to hold against it.
  if (c.Draws.empty()) return {};
  // A single line for a walk of one step is still checked below; only a longer walk makes it a
  // flat tape.
  if (c.Draws.size() == 1 && stepDraws.size() > 1) {
    notice = base::Sprintf("note: %s holds its walk as one line of %d draws (an older file); its steps are not "
                           "checked line by line\n",
                           c.Source, c.Draws[0].size());
    return {};
  }
  const auto lineOf = [&c](std::size_t i) { return i < c.DrawLines.size() ? c.DrawLines[i] : 0; };
  // Position in used, which is flat over all steps, so it runs on from line to line. With lines "4
  // 0" and "6 0" and two draws a step, the second line is compared with used[2] and used[3].
  std::size_t at = 0;
  for (std::size_t i = 0; i < stepDraws.size(); ++i) {
    const int step = static_cast<int>(i) + 1;
    if (i >= c.Draws.size()) {
      return base::Errorf("%s: the draws end at line %d, and the walk takes a step %d", c.Source,
                          lineOf(c.Draws.size() - 1), step);
    }
    const std::vector<int>& line = c.Draws[i];
    if (line.size() != stepDraws[i]) {
      return base::Errorf("%s:%d: step %d takes %d draws; the line gives %d", c.Source, lineOf(i), step,
                          stepDraws[i], line.size());
    }
    for (std::size_t j = 0; j < line.size(); ++j, ++at) {
      // A value at or above the step's bound shows up here: the walk used another value in its
      // place, so the two differ.
      if (at >= used.size() || used[at] != line[j]) {
        return base::Errorf("%s:%d: draw %d of step %d is %d, which the step cannot take", c.Source, lineOf(i),
                            j + 1, step, line[j]);
      }
    }
  }
  // The loop covers only the steps taken. With three lines and two steps, index 2 is the first
  // line left over, and the error names that one.
  if (c.Draws.size() > stepDraws.size()) {
    return base::Errorf("%s:%d: draws left over: the walk ended at step %d", c.Source, lineOf(stepDraws.size()),
                        stepDraws.size());
  }
  return {};
}

// Drops the grouping by step: {4, 0}, {6, 0}, {1, 2} become 4 0 6 0 1 2. CheckDrawLines is what
// holds a replay to the grouping again.
std::vector<int> FlatDraws(const Counterexample& c) {
  std::vector<int> out;
  for (const auto& step : c.Draws) out.insert(out.end(), step.begin(), step.end());
  return out;
}

// REQUIRES: c.W is set. The order of the lines matters, since ParseCounterexample refuses a knob
// or schedule line that comes before the workload. The current version is written even for a
// counterexample read from a version 1 file.
std::string FormatCounterexample(const Counterexample& c) {
  std::string out = std::string(kMagic) + "\n";
  out += "# replay with: clusterexplore replay --file FILE\n";
  out += base::Sprintf("version %d\n", kCounterexampleVersion);
  // An empty Build is filled in with the running build's name, so it reads back non-empty.
  out += "build " + (c.Build.empty() ? std::string(BuildVersion()) : c.Build) + "\n";
  out += base::Sprintf("workload %s\nseed %d\n", c.W->Name, c.Seed);
  for (const auto& [name, value] : AllKnobs(*c.W, c.K)) out += name + " " + value + "\n";
  if (!c.Expect.Class.empty()) {
    out += "class " + c.Expect.Class.String() + "\nsignature " + c.Expect.Text + "\n";
  }
  if (c.ExpectPass) out += "expect pass\n";
  for (std::size_t i = 0; i < c.Draws.size(); ++i) {
    std::string line = "draws";
    for (int v : c.Draws[i]) line += base::Sprintf(" %d", v);
    // The parser cuts a draws line at the first '#', so the note never reaches the values. Notes
    // may be shorter than Draws.
    if (i < c.Notes.size() && !c.Notes[i].empty()) line += "  # " + c.Notes[i];
    out += line + "\n";
  }
  if (c.Schedule) {
    out += "# the run, in time order; simultaneous events run as the order lines say\n";
    for (const std::string& line : distsim::FormatSchedule(*c.Schedule)) out += line + "\n";
  }
  return out;
}

std::pair<Counterexample, base::Error> ParseCounterexample(std::string_view text, std::string_view name,
                                                           const Catalog& catalog) {
  Counterexample c;
  // Which lines were met. The values alone cannot tell: a seed of 0 is valid and is also the
  // default.
  bool magic = false, version = false, seed = false, cls = false, signature = false;
  std::int64_t versionNo = 0;
  int lineNo = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at text.size(); start then lands one past the end and the
    // loop stops.
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    ++lineNo;
    // Returns an empty Counterexample, so a caller never gets the half-filled c. lineNo is already
    // counted up, so lines are numbered from 1.
    auto fail = [&](const base::Error& why) {
      return std::pair{Counterexample{}, base::Errorf("%s:%d: %v", name, lineNo, why)};
    };
    line = trim(line);
    // Tested before blank and comment lines are skipped, so the magic must be the very first line.
    if (!magic) {
      if (line != kMagic) return fail(base::Errorf("not a counterexample file (want %q first)", kMagic));
      magic = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp));
    // Only draws lines carry a trailing comment: any other value, a
    // signature above all, may hold a '#' of its own.
    if (key == "draws") value = trim(value.substr(0, value.find('#')));
    // Before the version line, a schedule line falls through to the "want the version line" error
    // below.
    if (version && distsim::IsScheduleLine(line)) {
      // Version 1 files had no schedules: such a line is an edit, not a run.
      if (versionNo == 1) return fail(base::Errorf("a schedule line in a version 1 file (schedules came with version 2)"));
      if (c.W == nullptr || c.W->Sim == nullptr) {
        return fail(base::Errorf("a schedule line wants a simulator workload named before it"));
      }
      if (!c.Schedule) c.Schedule.emplace();
      const distsim::SimSchedule& had = *c.Schedule;
      // had refers to the schedule being filled, so the sizes taken here tell which list the
      // parsed line grew, and that list gets the line number. A line that grows none of the three
      // records no number.
      const std::size_t messages = had.Messages.size(), ties = had.Ties.size(), grants = had.Grants.size();
      if (base::Error err = distsim::ParseScheduleLine(line.substr(0, line.find('#')), *c.Schedule)) return fail(err);
      if (had.Messages.size() > messages) c.ScheduleLines.Messages.push_back(lineNo);
      if (had.Ties.size() > ties) c.ScheduleLines.Ties.push_back(lineNo);
      if (had.Grants.size() > grants) c.ScheduleLines.Grants.push_back(lineNo);
      continue;
    }
    if (key == "version") {
      // Compared as 64 bits: a larger number is another version, never
      // this one wrapped.
      std::int64_t v = 0;
      if (!parseInt(value, v)) return fail(base::Errorf("invalid version %q", value));
      if (v != kCounterexampleVersion && v != 1) {
        return fail(base::Errorf("version %d files are not supported (want %d)", v, kCounterexampleVersion));
      }
      version = true;
      versionNo = v;
    } else if (!version) {
      return fail(base::Errorf("want the version line before %q", key));
    } else if (key == "workload") {
      c.W = catalog.Find(value);
      if (c.W == nullptr) return fail(base::Errorf("unknown workload %q", value));
      c.K = DefaultKnobs(*c.W);
    } else if (key == "expect") {
      if (value != "pass" && value != "fail") return fail(base::Errorf("want expect pass or expect fail, not %q", value));
      // "expect fail" leaves the same state as no expect line, and the formatter writes neither.
      c.ExpectPass = value == "pass";
    } else if (key == "build") {
      c.Build = std::string(value);
    } else if (key == "seed") {
      if (!parseInt(value, c.Seed)) return fail(base::Errorf("invalid seed %q", value));
      seed = true;
    } else if (key == "class") {
      auto [parsed, err] = ParseFailureClass(value);
      if (err) return fail(err);
      c.Expect.Class = parsed;
      cls = true;
    } else if (key == "signature") {
      c.Expect.Text = std::string(value);
      signature = true;
    } else if (key == "draws") {
      std::vector<int> draws;
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(" \t");
        const std::string_view item = rest.substr(0, end);
        int v = 0;
        // The sign is tested on the text, so "-0" is refused as well, though its value would be 0.
        if (item.starts_with('-') || !parseInt(item, v)) return fail(base::Errorf("invalid draw %q", item));
        draws.push_back(v);
        rest = end == std::string_view::npos ? std::string_view() : trim(rest.substr(end));
      }
      // A bare "draws" line adds an empty list, a step that takes no draws, and so keeps the later
      // lines matched to their steps.
      c.Draws.push_back(std::move(draws));
      c.DrawLines.push_back(lineNo);
    } else if (FindKnob(key) != nullptr) {
      // Knobs start from the workload's defaults and SetKnob needs the workload, so one named
      // earlier has nothing to apply to.
      if (c.W == nullptr) return fail(base::Errorf("want the workload line before knob %q", key));
      if (base::Error err = SetKnob(*c.W, key, value, c.K)) return fail(err);
    } else {
      return fail(base::Errorf("unknown key %q", key));
    }
  }
  if (!magic) return {Counterexample{}, base::Errorf("%s: empty file", name)};
  c.Source = std::string(name);
  if (!version || c.W == nullptr || !seed) {
    return {Counterexample{}, base::Errorf("%s: want version, workload and seed lines", name)};
  }
  // What the run is expected to show is a class and a text together: a
  // text alone would be checked against nothing.
  if (cls != signature) {
    return {Counterexample{}, base::Errorf("%s: want class and signature lines together", name)};
  }
  // Waits for the end of the file because draws lines are accepted before the workload is known.
  if (!c.W->Runs->TakesDraws && !c.Draws.empty()) {
    return {Counterexample{}, base::Errorf("%s: workload %s takes no draws", name, c.W->Name)};
  }
  if (c.Schedule) {
    std::vector<std::string> nodes{std::string(c.W->Sim->Primary)};
    for (std::string_view r : c.W->Sim->Replicas) nodes.emplace_back(r);
    if (base::Error err = distsim::CheckSchedule(*c.Schedule, nodes)) {
      return {Counterexample{}, base::Errorf("%s: %v", name, err)};
    }
  }
  return {std::move(c), base::Error()};
}

std::pair<Counterexample, base::Error> ReadCounterexampleFile(const std::string& path, const Catalog& catalog) {
  // The size limit and the regular file check apply before any parsing. The path then serves as
  // the name in parse errors and as Source.
  auto [text, err] = base::ReadFileLimited(path, kMaxCounterexampleBytes, base::Accept::kRegularFile);
  if (err) return {Counterexample{}, err};
  return ParseCounterexample(text, path, catalog);
}

}  // namespace explore
