// The page of a comparison: the same seeds run under several columns of
// knobs, one row per failure signature, each cell drawn as a bar as long as
// its failure rate (scaled to the largest) and coloured by the failure's
// class, with the count, the rate and the first failing seed beside it and
// the command that replays that seed. Each column's header lists the rules
// its variants put in place, the cost rows follow the failures, and the
// first column stays in view when the table scrolls sideways. The view is
// plain data; the comparison itself (explore/compare.h) fills it.
//
// Invariants the filler keeps:
//   (1) Every row has one cell per column, in column order.
//   (2) A present cell has count >= 1 and count <= its column's seeds.
//
// Rendering: the view goes into the page as JSON, and the checked-in
// compare.js builds the table from it with text nodes only, so no text of a
// run is ever read as markup.
//
// Thread-compatible: views are values; the function touches no shared state.
#ifndef RUNVIEW_COMPARE_PAGE_H_
#define RUNVIEW_COMPARE_PAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace runview {

struct CompareViewColumn {
  std::string name;          // "none", "barrier-holds-prefix", "--jitter-max 20", ...
  std::int64_t seeds = 0;    // seeds the column ran
  std::int64_t failed = 0;   // of them, seeds that failed at all
  // Of them, seeds stopped at a limit with work left (not a pass); the page
  // shows the row only when some column has any.
  std::int64_t inconclusive = 0;
  // Non-empty: the column was not run, for these variants cannot change a
  // run of the workload; its cells show "n/a".
  std::string notApplicable{};
  // The rule each of the column's variants puts in place, one "name: rule"
  // line each; empty for the catalogue's protocol.
  std::vector<std::string> rules{};
};

// One signature in one column.
struct CompareViewCell {
  bool present = false;     // false: the column never failed this way (shown as "0")
  std::int64_t count = 0;   // seeds that failed with the signature
  std::int64_t first = 0;   // the first of them in seed-list order
  std::string rate;         // count against the column's seeds, as the table prints it: "40.00%"
  bool fresh = false;       // the first column lacks the signature (shown as "new", the bar outlined)
  std::string replay{};     // the command that replays the first seed under the column's knobs
};

struct CompareViewRow {
  std::string failureClass;  // "invariant violation", "stall", "step refusal", ...; picks the bar's colour
  std::string signature;     // the failure with its numbers masked
  std::string property;      // the property it breaks; "" for a refused step
  std::vector<CompareViewCell> cells;  // one per column
};

// One cost of every column, as the text table prints it ("12.4", "3 (0.10%
// of writes)"; "n/a" for a column not run, "-" where no cost was kept).
struct CompareViewCostRow {
  std::string name;                 // "commit latency, mean (model time)"
  std::vector<std::string> values;  // one per column
};

struct CompareView {
  std::string title;  // e.g. "compare explorer --seeds 0:1000"
  std::vector<CompareViewColumn> columns;
  std::vector<CompareViewRow> rows;  // in the order the table lists them
  std::vector<CompareViewCostRow> costs;  // after the failures, in the text table's order
};

// One self-contained HTML page that draws the comparison.
std::string RenderCompareHtml(const CompareView& view);

// The view as the JSON the page embeds (exposed for tests).
std::string CompareJson(const CompareView& view);

}  // namespace runview

#endif  // RUNVIEW_COMPARE_PAGE_H_
