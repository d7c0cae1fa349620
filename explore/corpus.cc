/*
 * Names, stores, reads back and replays shrunk failures. A counterexample is reduced to the text
 * that decides its run, and the hash of that text becomes its file name, which is how adding
 * recognises a run the folder already holds. Reading parses the folder's matching files into
 * entries sorted by name. The two checks replay an entry through its workload's runner and turn
 * the verdict into pass or fail with one line of text, one under the entry's own knobs, the other
 * under knobs the caller gives. No state is kept between calls except the files.
 */
#include "explore/corpus.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "explore/run.h"
#include "explore/signature.h"

namespace explore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".cex";

// The lines of a counterexample's text that say which run it is.
std::string identity(const Counterexample& c) {
  Counterexample same = c;
  same.Seed = 0;  // the walk or schedule decides the run, not the seed that found it
  same.Build = "-";
  same.Notes.clear();
  // Cleared so that marking an entry as expected to pass leaves its name unchanged.
  same.ExpectPass = false;
  std::string out;
  const std::string text = FormatCounterexample(same);
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final newline find gives npos; the cap makes the last line end at the text's end,
    // and start then moves past it and ends the loop.
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    // A signature line is kept whole, since a '#' in it belongs to the failure's text. Other lines
    // lose everything from '#' on and then their trailing spaces, so "x  # note" becomes "x".
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // Comments after draws and schedule lines are notes, not the run.
    if (!line.starts_with("signature ")) line = line.substr(0, line.find('#'));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // Without a walk or schedule of its own, the seed is the run.
  if (c.Draws.empty() && !c.Schedule) out += base::Sprintf("seed %d\n", c.Seed);
  return out;
}

}  // namespace

// Changing what identity keeps, or how counterexamples are formatted, changes these names: files
// already stored would no longer be found, and the same run would be added again.
std::string CorpusName(const Counterexample& c) {
  return base::Sprintf("%s-%016x", c.W->Name, Fnv1a64(identity(c)));
}

std::pair<std::vector<CorpusEntry>, base::Error> ReadCorpus(const std::string& dir, const Catalog& catalog) {
  std::vector<CorpusEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {std::move(out), base::Errorf("corpus %s: %s", dir, ec.message())};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {std::move(out), base::Errorf("corpus %s: %s", dir, ec.message())};
    const std::string file = it->path().filename().string();
    // Other files are skipped without an error, so the folder may hold notes as well.
    if (!file.ends_with(kSuffix)) continue;
    CorpusEntry e;
    e.Path = it->path().string();
    e.Name = file.substr(0, file.size() - kSuffix.size());
    auto [cex, err] = ReadCounterexampleFile(e.Path, catalog);
    if (err) return {std::move(out), std::move(err)};
    e.Cex = std::move(cex);
    out.push_back(std::move(e));
  }
  // Directory iteration has no specified order; sorting keeps reports the same from one machine to
  // the next.
  std::sort(out.begin(), out.end(), [](const CorpusEntry& a, const CorpusEntry& b) { return a.Name < b.Name; });
  return {std::move(out), base::Error{}};
}

std::pair<std::string, base::Error> AddToCorpus(const std::string& dir, const Counterexample& c, bool& existed) {
  std::error_code ec;
  // Returns false for a folder that is already there, so the error code is tested and not the
  // result.
  fs::create_directories(dir, ec);
  if (ec) return {"", base::Errorf("corpus %s: %s", dir, ec.message())};
  const std::string path = (fs::path(dir) / (CorpusName(c) + std::string(kSuffix))).string();
  existed = fs::exists(path, ec);
  if (ec) return {"", base::Errorf("corpus %s: %s", dir, ec.message())};
  // Returns before writing, so the notes and the expectation in the stored file survive.
  if (existed) return {path, base::Error{}};
  if (base::Error err = base::WriteOutput(path, FormatCounterexample(c))) return {"", std::move(err)};
  return {path, base::Error{}};
}

EntryVerdict CheckEntry(const Counterexample& c) {
  const Replayed r = c.W->Runs->Replay(*c.W, c.K, c.Seed, &c, nullptr);
  const Verdict& v = r.Verdict;
  const std::string got = v.Failed ? v.Signature.String() : "";
  if (c.ExpectPass) {
    // A run a limit cut short never reached the point where the failure
    // was: it cannot show that the fix holds.
    if (v.Inconclusive()) return {false, "inconclusive, not the pass the entry expects: " + v.Stopped};
    if (!v.Failed) return {true, "passes, as expected of a fixed failure"};
    return {false, "regressed: fails again: " + got};
  }
  // With no failure class recorded there is nothing to compare with, so any failure will do.
  if (c.Expect.Class.empty()) {
    return v.Failed ? EntryVerdict{true, "still fails: " + got}
                    : EntryVerdict{false, "fixed: the run no longer fails; mark the entry \"expect pass\" to keep it"};
  }
  if (!v.Failed) {
    return {false, "fixed: the run no longer fails (it failed with " + c.Expect.String() +
                       "); mark the entry \"expect pass\" to keep it as a regression check"};
  }
  if (!(v.Signature == c.Expect)) return {false, "fails differently: " + got + "; the entry expects " + c.Expect.String()};
  return {true, "still fails as recorded: " + got};
}

// Only the knobs are replaced; the seed and the recorded run stay the entry's. For a known failure
// the sense is the reverse of CheckEntry's: here it passes when the failure is gone.
EntryVerdict CheckEntryUnder(const Counterexample& c, const Knobs& k, const std::string& tryKnobs) {
  const Replayed r = c.W->Runs->Replay(*c.W, k, c.Seed, &c, nullptr);
  if (r.Err) return {false, "does not replay under " + tryKnobs + ": " + r.Err.Message()};
  const Verdict& v = r.Verdict;
  // Has to come before the test for no failure, or a run cut short by a limit could be reported as
  // the failure being gone.
  if (v.Inconclusive()) return {false, "inconclusive under " + tryKnobs + ": " + v.Stopped};
  if (!v.Failed) {
    return {true, c.ExpectPass ? "still passes under " + tryKnobs
                               : "the failure is gone under " + tryKnobs + " (it failed with " +
                                     (c.Expect.Class.empty() ? std::string("a failure") : c.Expect.String()) + ")"};
  }
  const std::string got = v.Signature.String();
  if (c.ExpectPass) return {false, "fails under " + tryKnobs + ": " + got};
  if (c.Expect.Class.empty() || v.Signature == c.Expect) return {false, "still fails under " + tryKnobs + ": " + got};
  return {false, "fails differently under " + tryKnobs + ": " + got + "; the entry records " + c.Expect.String()};
}

}  // namespace explore
