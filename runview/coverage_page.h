// The page of a sweep's coverage: what its runs reached, as a table of
// counts, and the saturation curve (distinct cluster states against runs) as
// an inline SVG drawing. The view is plain data; the sweep's coverage
// (explore/coverage.h) fills it.
//
// Invariants the filler keeps:
//   (1) curve holds points in run order: (runs so far, distinct states so
//       far), both non-decreasing, one per run or thinned to every n-th
//       run; its last point is (runs, distinctStates).
//
// Rendering: the page has no script; the curve is one polyline in a 600 x
// 300 box, scaled so that the last point reaches the box's right and top
// edges. It draws every step-th point, step the least that keeps those to
// 600, and the last point always, so at most 601 points.
//
// Thread-compatible: views are values; the function touches no shared state.
#ifndef RUNVIEW_COVERAGE_PAGE_H_
#define RUNVIEW_COVERAGE_PAGE_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace runview {

struct CoverageView {
  std::string title;  // e.g. "explorer seeds 0:1000"
  std::int64_t runs = 0;
  std::int64_t distinctStates = 0;
  bool estimated = false;  // distinctStates is an estimate: shown as "about N (estimated)"
  std::map<std::string, std::int64_t> roleEvents;  // "primary commit_write" -> times
  std::map<std::string, std::int64_t> fences;      // reason -> times
  std::int64_t promotions = 0;
  std::int64_t reorderings = 0;
  std::int64_t holes = 0;
  std::int64_t ties = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> curve;  // (runs, distinct states), see (1)
};

// One self-contained HTML page that shows the coverage.
std::string RenderCoverageHtml(const CoverageView& view);

}  // namespace runview

#endif  // RUNVIEW_COVERAGE_PAGE_H_
