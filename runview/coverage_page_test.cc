// Tests of the coverage page without a browser: the counts as the table
// shows them, and how many points of the saturation curve are drawn and
// where the last one lands.
#include "runview/coverage_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>

namespace runview {
namespace {

// A view of n runs whose every run adds two states.
CoverageView linear(std::int64_t n) {
  CoverageView v;
  v.title = "t";
  v.runs = n;
  v.distinctStates = 2 * n;
  for (std::int64_t run = 1; run <= n; ++run) v.curve.emplace_back(run, 2 * run);
  return v;
}

std::string polyline(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("<polyline points=\"([^\"]*)\""))) return "missing";
  return m[1];
}

TEST(RenderCoverageHtml, DrawsEveryStepthPointAndAlwaysTheLast) {
  struct Case {
    std::int64_t runs;
    int drawn;  // points of the polyline
  };
  const Case cases[] = {
      {0, 0},       // an empty sweep: an empty line
      {1, 1},       // one run: its point at the top right
      {600, 600},   // every run while they fit
      {601, 301},   // every second run, the last among them
      {1200, 601},  // every second run, then the last
      {1201, 401},  // every third run, the last among them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    const std::string page = RenderCoverageHtml(linear(c.runs));
    const std::string points = polyline(page);
    EXPECT_EQ(std::count(points.begin(), points.end(), ','), c.drawn);
    EXPECT_NE(page.find("data-points=\"" + std::to_string(c.drawn) + "\""), std::string::npos);
    if (c.drawn > 0) {
      EXPECT_EQ(points.substr(points.rfind(' ') + 1), "600.0,0.0");
    }
  }
}

TEST(RenderCoverageHtml, ShowsEachCountInTheTable) {
  CoverageView v = linear(3);
  v.roleEvents = {{"primary commit_write", 9}, {"down tick", 2}};
  v.promotions = 4;
  v.reorderings = 5;
  v.holes = 6;
  v.ties = 7;
  const std::string page = RenderCoverageHtml(v);
  for (const char* row : {"<tr><th>runs</th><td>3</td></tr>", "<tr><th>distinct cluster states</th><td>6</td></tr>",
                          "<tr><th>role x event</th><td>down tick 2, primary commit_write 9</td></tr>",
                          "<tr><th>fences</th><td>none</td></tr>", "<tr><th>promotions</th><td>4</td></tr>",
                          "<tr><th>reorderings</th><td>5</td></tr>", "<tr><th>holes</th><td>6</td></tr>",
                          "<tr><th>ties</th><td>7</td></tr>"}) {
    EXPECT_NE(page.find(row), std::string::npos) << row;
  }
  EXPECT_NE(page.find(">3 runs</text>"), std::string::npos);
  EXPECT_NE(page.find(">6 states</text>"), std::string::npos);
}

}  // namespace
}  // namespace runview
