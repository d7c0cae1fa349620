/*
 * Sweeps one workload under several knob settings over the same seeds and sets side by side which
 * failures each setting meets and what it costs. CompareColumns builds the settings as a cross
 * product, and Compare sweeps them one after another into a Comparison, which is then formatted as
 * a Markdown table, an HTML page or JSON lines. ParseCompareResults reads those lines back and
 * checks them, and MergeComparisons adds up the files of several shards into a Comparison the same
 * formatters take. The first column is the baseline throughout: a failure is "new" when that
 * column lacks its signature, so the column order carries meaning.
 */
#include "explore/compare.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "explore/report.h"
#include "runview/compare_page.h"

namespace explore {
namespace {

// Keys keep the order written, so "type" and "version" lead every record.
using json = nlohmann::ordered_json;

// The record types, as the "type" field spells them.
constexpr std::string_view kColumnRecord = "column";
// Closes a results file: the reader refuses a record after it and takes a file without it for an
// interrupted run.
constexpr std::string_view kCompareRecord = "compare";
// The knob every comparison varies, and its value for the catalogue's protocol.
constexpr std::string_view kVariantKnob = "variant";
constexpr std::string_view kNoVariant = "none";

// A column's failures, grouped: cells by first appearance.
ColumnResult gather(const CompareColumn& column, const SweepResult& r) {
  ColumnResult out;
  out.Column = column;
  out.SeedsRun = r.SeedsRun;
  // Holds positions in out.Cells rather than pointers, since push_back may move the cells.
  std::map<std::string, std::size_t> index;  // by Signature::String()
  for (const SeedOutcome& o : r.Failures) {
    // Counted apart and given no cell, so that the cells' counts add up to the failed seeds alone.
    if (o.Inconclusive()) {
      ++out.Inconclusive;
      continue;
    }
    // For a new signature the size before the push is the index its cell is about to get; for a
    // known one emplace changes nothing and returns the older entry. Signatures A, B, A give A
    // index 0 with count 2 and B index 1 with count 1, and A keeps the seed and property of its
    // first failure.
    const auto [it, fresh] = index.emplace(o.Signature.String(), out.Cells.size());
    // Count starts at 0 because the next line counts this failure too, for fresh and known cells
    // alike.
    if (fresh) out.Cells.push_back(CompareCell{o.Signature, o.BreaksProperty() ? o.Why.Property : "", 0, o.Seed});
    ++out.Cells[it->second].Count;
  }
  return out;
}

// The table's rows: every signature, by first appearance (invariant 3).
std::vector<const CompareCell*> rows(const Comparison& c) {
  // The pointers lead into c.Columns, so they hold only while c is alive and its columns are not
  // changed. Columns with cells [A, B] and [C, A] give the rows A, B, C; the row for A points at
  // the first column's cell.
  std::vector<const CompareCell*> out;
  std::set<std::string> seen;
  for (const ColumnResult& col : c.Columns) {
    for (const CompareCell& cell : col.Cells) {
      if (seen.insert(cell.Sig.String()).second) out.push_back(&cell);
    }
  }
  return out;
}

// The column's cell for sig, or nullptr when none of its seeds failed that way. Compares the
// Signature itself, while gather and rows key on its String().
const CompareCell* find(const ColumnResult& col, const Signature& sig) {
  for (const CompareCell& cell : col.Cells) {
    if (cell.Sig == sig) return &cell;
  }
  return nullptr;
}

// Whether any column has a seed a limit cut short: only then is there a row
// (and data) for them, so a comparison without any reads as it always did.
bool anyInconclusive(const Comparison& c) {
  return std::any_of(c.Columns.begin(), c.Columns.end(), [](const ColumnResult& col) { return col.Inconclusive > 0; });
}

std::int64_t failedSeeds(const ColumnResult& col) {
  // gather puts a failed seed in one cell only, so the sum counts seeds, not signatures.
  std::int64_t n = 0;
  for (const CompareCell& cell : col.Cells) n += cell.Count;
  return n;
}

// What a cell says: "0", or "N (R%) first S", with ", new" when the first
// column lacks the signature.
constexpr std::string_view kNotApplicable = "n/a";

// n writes as a count and a share of every write accepted.
std::string ofWrites(std::int64_t n, const CostSummary& s) {
  // With 90 writes committed, 5 discarded and 5 uncommitted, the 5 discarded are a share of 100.
  // The callers pass one of the three terms as n, so once the zero case is gone the total is not
  // zero either.
  return n == 0 ? std::string("0")
                : base::Sprintf("%d (%s of writes)", n, Percent(n, s.Committed + s.Discarded + s.Uncommitted));
}

// The cost rows, after the failures: what each column's protocol paid.
struct CostRow {
  std::string_view Name;
  // A plain function pointer: lambdas that capture nothing convert to it, which lets the table
  // below be constexpr.
  std::string (*Value)(const CostSummary&);
};
// The Markdown table and the HTML page both walk this list, so a row added here shows up in both,
// in this order. The results file holds the sums these are computed from, not the texts.
constexpr CostRow kCostRows[] = {
    {"commit latency, mean (model time)", [](const CostSummary& s) { return base::Sprintf("%.1f", s.MeanLatency()); }},
    {"commit latency, 99th percentile",
     [](const CostSummary& s) { return base::Sprintf("%d", s.LatencyPercentile(0.99)); }},
    {"messages per committed write",
     [](const CostSummary& s) { return base::Sprintf("%.1f", s.MessagesPerCommit()); }},
    {"writes discarded", [](const CostSummary& s) { return ofWrites(s.Discarded, s); }},
    {"writes left uncommitted", [](const CostSummary& s) { return ofWrites(s.Uncommitted, s); }},
};

// A column's cost as the table and the page print it.
std::string costText(const ColumnResult& col, const CostRow& row) {
  // Tested before the runs, so that a column whose variants do not apply is not taken for one that
  // merely has no costs, such as a column read from a file without "costs", which prints "-".
  if (!col.Column.NotApplicable.empty()) return std::string(kNotApplicable);
  return col.Costs.Runs == 0 ? "-" : row.Value(col.Costs);
}

// For 3 failures, the first at seed 17, in a later column whose signature the baseline lacks, the
// text is the count 3, its share of that column's seeds in brackets, then "first 17, new".
std::string cellText(const Comparison& c, std::size_t column, const Signature& sig) {
  if (!c.Columns[column].Column.NotApplicable.empty()) return std::string(kNotApplicable);
  const CompareCell* cell = find(c.Columns[column], sig);
  if (cell == nullptr) return "0";
  std::string out = base::Sprintf("%d (%s) first %d", cell->Count, Percent(cell->Count, c.Columns[column].SeedsRun),
                                  cell->FirstSeed);
  // Column 0 is the baseline and cannot be new against itself.
  if (column > 0 && find(c.Columns[0], sig) == nullptr) out += ", new";
  return out;
}

// A cell of a Markdown table: '|' would end it.
std::string markdownCell(std::string_view text) {
  // "a|b" becomes "a\|b", which Markdown shows as a bar inside the cell.
  std::string out;
  for (const char ch : text) {
    if (ch == '|') out += '\\';
    out += ch;
  }
  return out;
}

json knobsObject(const Workload& w, const Knobs& k) {
  json obj = json::object();
  // The values go in as text, which ParseCompareResults insists on before it hands them to
  // SetKnob.
  for (const auto& [name, value] : AllKnobs(w, k)) obj[name] = value;
  return obj;
}

// A column's costs as its record keeps them: the sums, and the latency
// distribution as [latency, writes] pairs, ascending, so that shards merge
// to the percentiles one run gives.
json costsObject(const CostSummary& s) {
  // Pairs in an array keep the latencies numbers, where the keys of a JSON object would have to be
  // strings. 10 writes at latency 3 and 2 at latency 5 become [[3,10],[5,2]].
  json latency = json::array();
  for (const auto& [l, n] : s.Latency) latency.push_back(json::array({l, n}));
  return json{{"runs", s.Runs},
              {"committed", s.Committed},
              {"uncommitted", s.Uncommitted},
              {"discarded", s.Discarded},
              {"messages", s.Messages},
              {"latency", std::move(latency)}};
}

// Reads j[key] into out when it is there and of the right kind: a string for std::string,
// otherwise a JSON integer, so 1.5 and true are refused. Returns false instead of throwing and
// leaves out as it was, so a caller's initial value survives a missing key.
template <typename T>
bool field(const json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    if (!it->is_number_integer()) return false;
    out = it->template get<T>();
  }
  return true;
}

// The most a file's cost count may say: far beyond what a run makes, and
// low enough that sums over any number of shards a merge takes stay in range.
constexpr std::int64_t kMaxCostCount = std::int64_t{1} << 47;

// Checks each count on its own and the latency pairs against the committed writes. How runs
// compares with the column's seeds is checked later, in ParseCompareResults, once the compare
// record has been read. On an error out may be partly filled, and the caller drops it.
base::Error parseCosts(const json& j, CostSummary& out) {
  const auto bad = [] { return base::Errorf("a column record's \"costs\" wants counts \"runs\" >= 1, \"committed\", "
                                            "\"uncommitted\", \"discarded\", \"messages\" and \"latency\" as [latency, writes] pairs"); };
  if (!j.is_object() || !field(j, "runs", out.Runs) || !field(j, "committed", out.Committed) ||
      !field(j, "uncommitted", out.Uncommitted) || !field(j, "discarded", out.Discarded) ||
      !field(j, "messages", out.Messages) || out.Runs < 1) {
    return bad();
  }
  for (const std::int64_t n : {out.Committed, out.Uncommitted, out.Discarded, out.Messages}) {
    // At this limit of 2^47, 65,535 such counts still add up to less than 2^63.
    if (n < 0 || n > kMaxCostCount) return bad();
  }
  const auto latency = j.find("latency");
  if (latency == j.end() || !latency->is_array()) return bad();
  // Writes the pairs have accounted for so far. It stays at or below out.Committed, so the limit
  // can be tested by subtraction, which cannot overflow: with 10 committed and 7 timed, a pair of
  // 3 writes passes and one of 4 is refused.
  std::int64_t timed = 0;
  for (const json& pair : *latency) {
    // The parser types a negative number as signed, so asking for an unsigned one refuses negative
    // latencies. A write count above the int64 range turns negative in the conversion and fails
    // the test for at least 1.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_integer() ||
        pair[1].get<std::int64_t>() < 1) {
      return bad();
    }
    const std::int64_t n = pair[1].get<std::int64_t>();
    // A latency given twice is an error; the second count is neither added nor dropped in silence.
    if (!out.Latency.emplace(pair[0].get<std::uint64_t>(), n).second) return bad();
    // No more timed writes than committed ones, so that sums stay in range.
    if (n > out.Committed - timed) return bad();
    timed += n;
  }
  return {};
}

}  // namespace

// Builds one column for each combination of the varied knobs' values, on top of the common knobs.
// Variants "none" and "a" with a knob k over 1 and 2 give, in this order, "none --k 1", "none --k
// 2", "a --k 1" and "a --k 2". Without a variant axis, one over every known variant is put first.
// Errors: SetKnob's, with no columns.
std::pair<std::vector<CompareColumn>, base::Error> CompareColumns(
    const Workload& w, const Knobs& common,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& varied) {
  std::vector<std::pair<std::string, std::vector<std::string>>> axes = varied;
  auto variants = std::find_if(axes.begin(), axes.end(), [](const auto& a) { return a.first == kVariantKnob; });
  if (variants == axes.end()) {
    std::vector<std::string> each;
    for (const distsim::Variant& v : distsim::Variants()) each.emplace_back(v.Name);
    axes.insert(axes.begin(), {std::string(kVariantKnob), each});
    // The insert invalidated the iterator, so it is taken again from the front, where the new axis
    // now stands.
    variants = axes.begin();
  }
  // The catalogue's protocol leads, so that "new" means new against it.
  std::vector<std::string>& values = variants->second;
  // Taking "none" out wherever it stands and putting it back in front leaves it there once: "b,
  // none, a" becomes "none, b, a", and "b" alone becomes "none, b".
  values.erase(std::remove(values.begin(), values.end(), std::string(kNoVariant)), values.end());
  values.insert(values.begin(), std::string(kNoVariant));

  // The product grows from a single unnamed column holding the common knobs. Each axis replaces
  // out with its columns times the axis's values, so an axis without values would leave no column
  // at all.
  std::vector<CompareColumn> out{CompareColumn{"", common, ""}};
  for (const auto& [name, axis] : axes) {
    std::vector<CompareColumn> next;
    for (const CompareColumn& col : out) {
      for (const std::string& value : axis) {
        // Copied for each value, so that a value is set on the knobs of the earlier axes and not
        // on those of its neighbour.
        CompareColumn c = col;
        if (base::Error err = SetKnob(w, name, value, c.K)) return {{}, err};
        const std::string part = name == kVariantKnob ? value : "--" + name + " " + value;
        c.Name += (c.Name.empty() ? "" : " ") + part;
        next.push_back(std::move(c));
      }
    }
    out = std::move(next);
  }
  // Asked only after the last axis, since the answer depends on the column's final knobs. Such a
  // column stays in the list with its reason, so the tables can show it as n/a.
  for (CompareColumn& c : out) c.NotApplicable = VariantsNotApplying(w, c.K);
  return {out, {}};
}

// Runs the columns in turn; jobs threads serve the seeds inside one column's sweep. The result
// keeps a pointer to w, which must outlive it. done is called after each column that ran, with its
// index in columns, and not for one that does not apply.
Comparison Compare(const Workload& w, const std::vector<CompareColumn>& columns, const SeedSet& seeds,
                   const base::Shard& shard, int jobs,
                   const std::function<void(std::size_t, const ColumnResult&)>& done) {
  Comparison c;
  c.W = &w;
  c.Seeds = seeds;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Knobs& k = columns[i].K;
    if (!columns[i].NotApplicable.empty()) {
      // An empty result holds the place, so that c.Columns[i] still belongs to columns[i].
      ColumnResult none;
      none.Column = columns[i];
      c.Columns.push_back(std::move(none));
      continue;
    }
    Progress progress;
    CostSummary costs;
    SweepHooks hooks;
    // gather reads only the failures and the seed count, so the costs reach the column by way of
    // this hook. It refers to the local costs, which stays in place until Sweep returns.
    hooks.OnRun = [&costs](std::int64_t, SeedOutcome& o) { costs.Add(o.Cost); };
    const SweepResult r = Sweep(
        seeds, shard, jobs, false, [&w, &k](std::int64_t seed, bool hash) { return RunSeed(w, k, seed, hash); },
        progress, hooks);
    c.Columns.push_back(gather(columns[i], r));
    c.Columns.back().Costs = std::move(costs);
    // Called once the costs are in place. The reference is good only during the call, as the next
    // push_back may move the columns.
    if (done) done(i, c.Columns.back());
  }
  return c;
}

std::string FormatCompareTable(const Comparison& c) {
  std::string common;
  // Knobs every column shares and that differ from the default: the
  // command's own, besides the columns.
  if (!c.Columns.empty()) {
    // A shared knob differs from its default in every column, the first included, so the first
    // column's list holds all the candidates.
    for (const auto& knob : NonDefaultKnobs(*c.W, c.Columns[0].Column.K)) {
      // Named, not bound: a lambda may not capture a structured binding in
      // every compiler this builds with.
      const std::string& name = knob.first;
      const std::string& value = knob.second;
      // A column that leaves the knob at its default does not list it and so fails the test. A
      // knob set to 5 in all columns goes into the heading; one varied over 1 and 2 does not, as
      // the column names already show it.
      const bool shared = std::all_of(c.Columns.begin(), c.Columns.end(), [&](const ColumnResult& col) {
        for (const auto& [n, v] : NonDefaultKnobs(*c.W, col.Column.K)) {
          if (n == name) return v == value;
        }
        return false;
      });
      if (shared) common += " --" + name + " " + value;
    }
  }
  const std::int64_t seedsRun = c.Columns.empty() ? 0 : c.Columns[0].SeedsRun;
  std::string out = base::Sprintf("clusterexplore compare %s --seeds %s%s: %d seeds per column\n", c.W->Name, c.Seeds.Text(),
                                  common, seedsRun);
  if (!c.Partial.empty()) out += "partial: " + c.Partial + "\n";
  out += "\n| failure |";
  // Grows by one cell with each heading cell, since Markdown wants both lines to have the same
  // number: two columns give "|---|---|---|".
  std::string rule = "|---|";
  for (const ColumnResult& col : c.Columns) {
    out += " " + markdownCell(col.Column.Name) + " |";
    rule += "---|";
  }
  out += "\n" + rule + "\n";
  for (const CompareCell* row : rows(c)) {
    out += "| " + markdownCell(row->Sig.String()) + " |";
    for (std::size_t i = 0; i < c.Columns.size(); ++i) out += " " + cellText(c, i, row->Sig) + " |";
    out += "\n";
  }
  if (anyInconclusive(c)) {
    out += "| inconclusive (stopped at a limit; not a pass) |";
    for (const ColumnResult& col : c.Columns) {
      if (!col.Column.NotApplicable.empty()) {
        out += " n/a |";
        continue;
      }
      out += col.Inconclusive == 0 ? std::string(" 0 |")
                                   : base::Sprintf(" %d (%s) |", col.Inconclusive, Percent(col.Inconclusive, col.SeedsRun));
    }
    out += "\n";
  }
  out += "| seeds failed |";
  for (const ColumnResult& col : c.Columns) {
    if (!col.Column.NotApplicable.empty()) {
      out += " n/a |";
      continue;
    }
    const std::int64_t failed = failedSeeds(col);
    out += failed == 0 ? std::string(" 0 |") : base::Sprintf(" %d (%s) |", failed, Percent(failed, col.SeedsRun));
  }
  out += "\n";
  for (const CostRow& row : kCostRows) {
    // The names are constants of kCostRows without a '|', so they need no markdownCell.
    out += base::Sprintf("| %s |", row.Name);
    for (const ColumnResult& col : c.Columns) out += " " + costText(col, row) + " |";
    out += "\n";
  }
  // A column that is not run says why, once.
  for (const ColumnResult& col : c.Columns) {
    if (col.Column.NotApplicable.empty()) continue;
    out += base::Sprintf("n/a: %s does not apply to %s (its rule is not part of a simulator run)\n",
                         col.Column.NotApplicable, c.W->Name);
  }
  // A failure a column brings that the catalogue's protocol does not have is
  // what a fix costs in safety: each gets the command that shrinks its first
  // seed to the smallest run that still shows it.
  if (!c.Columns.empty()) {
    for (std::size_t i = 1; i < c.Columns.size(); ++i) {
      for (const CompareCell& cell : c.Columns[i].Cells) {
        if (find(c.Columns[0], cell.Sig) != nullptr) continue;
        // Uses the knobs of the column that failed, since under the baseline's this seed does not
        // show this signature.
        out += base::Sprintf("new in %s: %s; shrink it: %s\n", c.Columns[i].Column.Name, cell.Sig.String(),
                             SeedCommand("shrink", *c.W, c.Columns[i].Column.K, cell.FirstSeed));
      }
    }
  }
  return out;
}

// Hands the page the same rows and costs as the Markdown table, but with counts, seeds and shares
// as separate fields, and adds the rules of each column's variants and a replay command for each
// failure cell.
std::string RenderCompareHtml(const Comparison& c, std::string_view title) {
  runview::CompareView v;
  v.title = title;
  for (const ColumnResult& col : c.Columns) {
    std::vector<std::string> rules;
    for (const distsim::Variant& each : distsim::Variants()) {
      if (col.Column.K.Rules.Variants.Has(each.ID)) rules.push_back(std::string(each.Name) + ": " + std::string(each.Rule));
    }
    v.columns.push_back({col.Column.Name, col.SeedsRun, failedSeeds(col), col.Inconclusive, col.Column.NotApplicable,
                         std::move(rules)});
  }
  for (const CompareCell* row : rows(c)) {
    runview::CompareViewRow r{row->Sig.Class.String(), row->Sig.Text, row->Property, {}};
    for (std::size_t i = 0; i < c.Columns.size(); ++i) {
      const CompareCell* cell = find(c.Columns[i], row->Sig);
      if (cell == nullptr) {
        // An empty cell keeps the row as long as the list of columns. It stands both for no such
        // failure and for a column that was not run; the column's own NotApplicable text tells
        // them apart.
        r.cells.emplace_back();
        continue;
      }
      r.cells.push_back({true, cell->Count, cell->FirstSeed, Percent(cell->Count, c.Columns[i].SeedsRun),
                         i > 0 && find(c.Columns[0], row->Sig) == nullptr,
                         ReplayCommand(*c.W, c.Columns[i].Column.K, cell->FirstSeed)});
    }
    v.rows.push_back(std::move(r));
  }
  for (const CostRow& row : kCostRows) {
    runview::CompareViewCostRow r{std::string(row.Name), {}};
    for (const ColumnResult& col : c.Columns) r.values.push_back(costText(col, row));
    v.costs.push_back(std::move(r));
  }
  return runview::RenderCompareHtml(v);
}

// Writes one JSON record a line: the columns in order, then the compare record with their number,
// by which the reader notices lost lines. dump() without an indent escapes newlines inside
// strings, so a record cannot spill onto a second line.
std::string FormatCompareResults(const Comparison& c, const base::Shard& shard) {
  std::string out;
  for (const ColumnResult& col : c.Columns) {
    json j{{"type", kColumnRecord},         {"version", kCompareVersion},
           {"workload", c.W->Name},         {"column", col.Column.Name},
           {"knobs", knobsObject(*c.W, col.Column.K)}, {"seeds_run", col.SeedsRun}};
    json failures = json::array();
    for (const CompareCell& cell : col.Cells) {
      failures.push_back(json{{"class", cell.Sig.Class.String()},
                              {"signature", cell.Sig.Text},
                              {"property", cell.Property},
                              {"count", cell.Count},
                              {"first_seed", cell.FirstSeed}});
    }
    j["failures"] = std::move(failures);
    // This key and the two after it are written only when they have something to say; the reader
    // takes a missing one as zero, as applicable and as no costs.
    if (col.Inconclusive > 0) j["inconclusive"] = col.Inconclusive;
    if (!col.Column.NotApplicable.empty()) j["not_applicable"] = col.Column.NotApplicable;
    if (col.Costs.Runs > 0) j["costs"] = costsObject(col.Costs);
    out += j.dump() + "\n";
  }
  json summary{{"type", kCompareRecord},   {"version", kCompareVersion},    {"workload", c.W->Name},
               {"seeds", c.Seeds.Text()},         {"shard_index", shard.index},    {"shard_total", shard.total},
               {"columns", c.Columns.size()}};
  out += summary.dump() + "\n";
  return out;
}

bool IsCompareResults(std::string_view text) {
  // Looks at the first line only; without a newline, substr takes the whole text. Text that is not
  // JSON gives a discarded value instead of an exception, and that is not an object.
  const json j = json::parse(text.substr(0, text.find('\n')), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  const auto type = j.find("type");
  return type != j.end() && type->is_string() &&
         (type->get<std::string>() == kColumnRecord || type->get<std::string>() == kCompareRecord);
}

// Reads what FormatCompareResults wrote. Each line is checked by itself first; the counts are
// checked against the seeds and the shard after the loop, because those stand in the last record.
// An error returns an empty CompareFile, so a caller does not see a half-read one.
std::pair<CompareFile, base::Error> ParseCompareResults(std::string_view text, std::string_view name,
                                                        const Catalog& catalog) {
  CompareFile f;
  bool summarised = false;
  std::int64_t columns = 0;
  int line = 0;
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline ends at the end of the text, and at then passes it, which ends
    // the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    ++line;
    // Blank lines are skipped but have been counted, so an error names the line an editor shows.
    if (raw.empty()) continue;
    const auto fail = [&](const base::Error& err) {
      return std::pair<CompareFile, base::Error>{CompareFile{}, base::Errorf("%s:%d: %v", name, line, err)};
    };
    const json j = json::parse(raw, nullptr, /*allow_exceptions=*/false);
    std::string type, workload;
    int version = 0;
    if (!j.is_object() || !field(j, "type", type)) return fail(base::Errorf("not a comparison record"));
    if (!field(j, "version", version) || version != kCompareVersion) {
      return fail(base::Errorf("version %d records are not supported (want %d)", version, kCompareVersion));
    }
    if (summarised) return fail(base::Errorf("a record after the compare record"));
    if (!field(j, "workload", workload)) return fail(base::Errorf("missing \"workload\""));
    const Workload* w = catalog.Find(workload);
    if (w == nullptr) return fail(base::Errorf("unknown workload %q", workload));
    // Compares catalogue entries by address: two records agree when Find gave both the same entry.
    if (f.C.W != nullptr && f.C.W != w) return fail(base::Errorf("workload %s differs from the file's first", workload));
    f.C.W = w;
    if (type == kColumnRecord) {
      ColumnResult col;
      // Starts from the defaults, so a knob the record does not mention keeps its default.
      col.Column.K = DefaultKnobs(*w);
      const auto knobs = j.find("knobs");
      if (!field(j, "column", col.Column.Name) || !field(j, "seeds_run", col.SeedsRun) || knobs == j.end() ||
          !knobs->is_object()) {
        return fail(base::Errorf("a column record wants \"column\", \"knobs\" and \"seeds_run\""));
      }
      for (const auto& [key, value] : knobs->items()) {
        if (!value.is_string()) return fail(base::Errorf("knob %q is not a string", key));
        if (base::Error err = SetKnob(*w, key, value.get<std::string>(), col.Column.K)) return fail(err);
      }
      // Written only for a column that did not run: it must still be one.
      col.Column.NotApplicable = VariantsNotApplying(*w, col.Column.K);
      if (const auto na = j.find("not_applicable");
          (na != j.end()) != !col.Column.NotApplicable.empty() ||
          (na != j.end() && (!na->is_string() || na->get<std::string>() != col.Column.NotApplicable))) {
        return fail(base::Errorf("\"not_applicable\" does not name the column's variants that do not apply (%s)",
                                 col.Column.NotApplicable.empty() ? "none" : col.Column.NotApplicable));
      }
      const auto failures = j.find("failures");
      if (failures == j.end() || !failures->is_array()) return fail(base::Errorf("missing \"failures\""));
      for (const json& each : *failures) {
        CompareCell cell;
        std::string cls;
        if (!each.is_object() || !field(each, "class", cls) || !field(each, "signature", cell.Sig.Text) ||
            !field(each, "property", cell.Property) || !field(each, "count", cell.Count) ||
            !field(each, "first_seed", cell.FirstSeed) || cls.empty() || cell.Count < 1) {
          return fail(base::Errorf("a failure wants \"class\", \"signature\", \"property\", \"count\" >= 1 and "
                                   "\"first_seed\""));
        }
        auto [parsed, err] = ParseFailureClass(cls);
        if (err) return fail(err);
        cell.Sig.Class = parsed;
        col.Cells.push_back(std::move(cell));
      }
      // Absent in a column without any, and in files written before they
      // were counted.
      if (j.contains("inconclusive") && (!field(j, "inconclusive", col.Inconclusive) || col.Inconclusive < 0)) {
        return fail(base::Errorf("a column record's \"inconclusive\" is not a count"));
      }
      // Absent where no seed ran, and in files written before costs were kept.
      if (const auto costs = j.find("costs"); costs != j.end()) {
        if (base::Error err = parseCosts(*costs, col.Costs)) return fail(err);
      }
      f.C.Columns.push_back(std::move(col));
    } else if (type == kCompareRecord) {
      std::string seeds;
      // Shards count from 0: with a total of 4 the index runs from 0 to 3.
      if (!field(j, "seeds", seeds) || !field(j, "shard_index", f.Shard.index) ||
          !field(j, "shard_total", f.Shard.total) || !field(j, "columns", columns) || f.Shard.total < 1 ||
          f.Shard.index < 0 || f.Shard.index >= f.Shard.total) {
        return fail(base::Errorf("a compare record wants \"seeds\", \"shard_index\", \"shard_total\" and \"columns\""));
      }
      base::Error err;
      std::tie(f.C.Seeds, err) = SeedSet::Parse(seeds);
      if (err) return fail(err);
      summarised = true;
    } else {
      return fail(base::Errorf("unknown record type %q", type));
    }
  }
  if (!summarised) return {CompareFile{}, base::Errorf("%s: no compare record (was the comparison interrupted?)", name)};
  // Catches a file that lost column records yet kept its last line.
  if (columns != static_cast<std::int64_t>(f.C.Columns.size())) {
    return {CompareFile{},
            base::Errorf("%s: %d column records, the compare record says %d", name, f.C.Columns.size(), columns)};
  }
  // Counts a merge adds up must be ones a run could have made: no more seeds
  // than the shard owns, no more failures than seeds, first seeds from the
  // list. So sums over the shards of one list cannot overflow.
  const SeedSet& seeds = f.C.Seeds;
  const std::int64_t owned = OwnedCount(seeds.size(), f.Shard);
  for (const ColumnResult& col : f.C.Columns) {
    if (col.SeedsRun < 0 || col.SeedsRun > owned) {
      return {CompareFile{}, base::Errorf("%s: column %q ran %d seeds; shard %d of %d holds %d", name, col.Column.Name,
                                          col.SeedsRun, f.Shard.index, f.Shard.total, owned)};
    }
    std::int64_t failed = 0;
    for (const CompareCell& cell : col.Cells) {
      // Tested by subtraction, so that failed never passes SeedsRun and the sum cannot overflow.
      // In a column of 20 seeds, counts of 12 and 8 pass, while 12 and 9 are refused.
      if (cell.Count > col.SeedsRun - failed) {
        return {CompareFile{}, base::Errorf("%s: column %q counts more failures than its %d seeds", name,
                                            col.Column.Name, col.SeedsRun)};
      }
      failed += cell.Count;
      // MergeComparisons orders failures by this position, so a seed outside the list would have
      // no place there.
      if (seeds.PositionOf(cell.FirstSeed) < 0) {
        return {CompareFile{},
                base::Errorf("%s: first seed %d is not in the seeds %s", name, cell.FirstSeed, seeds.Text())};
      }
    }
    if (col.Costs.Runs > col.SeedsRun) {
      return {CompareFile{}, base::Errorf("%s: column %q counts the costs of %d runs but ran %d seeds", name,
                                          col.Column.Name, col.Costs.Runs, col.SeedsRun)};
    }
    // A seed either fails or is inconclusive, so both together may not exceed the seeds run: with
    // 20 run and 15 failed, at most 5 may be inconclusive.
    if (col.Inconclusive > col.SeedsRun - failed) {
      return {CompareFile{}, base::Errorf("%s: column %q counts more failed and inconclusive seeds than its %d seeds",
                                          name, col.Column.Name, col.SeedsRun)};
    }
  }
  return {std::move(f), {}};
}

// Adds up the files of one comparison, each from a different shard, into the Comparison the
// formatters take. Expects files that ParseCompareResults accepted, since the sums and seed
// positions rest on its checks. All files are matched against the first before anything is added.
// Errors: no files; a different workload, seed list, shard total or set of columns; a shard given
// twice.
std::pair<Comparison, base::Error> MergeComparisons(const std::vector<CompareFile>& files) {
  if (files.empty()) return {Comparison{}, base::Errorf("no comparison to merge")};
  const CompareFile& first = files.front();
  Comparison out;
  out.W = first.C.W;
  out.Seeds = first.C.Seeds;
  const SeedSet& seeds = out.Seeds;
  // Serves twice: a failed insert reveals a repeated shard, and the set lists the indexes in
  // ascending order for the partial note.
  std::set<std::int64_t> shards;
  for (const CompareFile& f : files) {
    if (f.C.W != out.W || f.C.Seeds.Text() != out.Seeds.Text() || f.Shard.total != first.Shard.total ||
        f.C.Columns.size() != first.C.Columns.size()) {
      return {Comparison{}, base::Errorf("cannot merge a comparison of %s over %s (%d shards, %d columns) with one "
                                         "of %s over %s (%d shards, %d columns)",
                                         out.W->Name, out.Seeds.Text(), first.Shard.total, first.C.Columns.size(),
                                         f.C.W->Name, f.C.Seeds.Text(), f.Shard.total, f.C.Columns.size())};
    }
    if (!shards.insert(f.Shard.index).second) {
      return {Comparison{}, base::Errorf("shard %d of %d given twice", f.Shard.index, f.Shard.total)};
    }
  }
  for (std::size_t i = 0; i < first.C.Columns.size(); ++i) {
    ColumnResult col;
    col.Column = first.C.Columns[i].Column;
    const std::vector<std::pair<std::string, std::string>> knobs = AllKnobs(*out.W, col.Column.K);
    // Where each signature first failed, by seed-list position.
    std::map<std::string, std::int64_t> firstPos;
    for (const CompareFile& f : files) {
      const ColumnResult& theirs = f.C.Columns[i];
      // Columns are paired by their place, so both name and knobs must agree; otherwise counts
      // made under different settings would be added together.
      if (theirs.Column.Name != col.Column.Name || AllKnobs(*out.W, theirs.Column.K) != knobs) {
        return {Comparison{}, base::Errorf("column %d is %q in one file and %q in another", i + 1, col.Column.Name,
                                           theirs.Column.Name)};
      }
      col.SeedsRun += theirs.SeedsRun;
      col.Inconclusive += theirs.Inconclusive;
      col.Costs.Merge(theirs.Costs);
      for (const CompareCell& cell : theirs.Cells) {
        // Places in the seed list decide which failure is first, not the seed numbers: where the
        // list has 9 before 2, a failure at 9 is the earlier one.
        const std::int64_t pos = seeds.PositionOf(cell.FirstSeed);
        auto it = std::find_if(col.Cells.begin(), col.Cells.end(), [&](const CompareCell& c) { return c.Sig == cell.Sig; });
        if (it == col.Cells.end()) {
          col.Cells.push_back(cell);
          firstPos[cell.Sig.String()] = pos;
          continue;
        }
        it->Count += cell.Count;
        // The earliest failure supplies both the seed and the property, whatever order the files
        // were given in.
        if (pos < firstPos[cell.Sig.String()]) {
          firstPos[cell.Sig.String()] = pos;
          it->FirstSeed = cell.FirstSeed;
          it->Property = cell.Property;
        }
      }
    }
    // Cells were appended file by file, so they are put back in seed-list order, which also sets
    // the order of the table's rows. A first met at position 8 in one file and B at position 3 in
    // the next come out as B, A. Each cell has its entry in firstPos, so the lookups add none.
    std::stable_sort(col.Cells.begin(), col.Cells.end(), [&](const CompareCell& a, const CompareCell& b) {
      return firstPos[a.Sig.String()] < firstPos[b.Sig.String()];
    });
    out.Columns.push_back(std::move(col));
  }
  // The indexes are distinct and below the total, so an equal number means every shard is there.
  // With 3 of 4 shards given the merge still succeeds, and Partial makes the table say so.
  if (static_cast<std::int64_t>(shards.size()) < first.Shard.total) {
    out.Partial = ShardsText(out.Seeds.Text(), std::vector<std::int64_t>(shards.begin(), shards.end()), first.Shard.total);
  }
  return {std::move(out), {}};
}

}  // namespace explore
