// The coverage page in a real browser: headless Chromium loads it from disk
// and dumps the DOM it built, which must hold the counts table and the
// saturation curve with one point per run. Without Chromium the test skips;
// scripts/deps.sh --test installs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "explore/coverage.h"

namespace explore {
namespace {

namespace fs = std::filesystem;

std::string chromiumPath() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "";
}

// The DOM Chromium builds from page, with a profile of its own under dir.
std::string dumpDom(const std::string& chromium, const fs::path& dir, const fs::path& page) {
  const std::string cmd = chromium +
                          " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --disable-dev-shm-usage --virtual-time-budget=2000 --user-data-dir=" +
                          (dir / "profile").string() + " --dump-dom file://" + fs::absolute(page).string() + " 2>>" +
                          (dir / "chromium.log").string();
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  fs::remove_all(dir / "profile");
  return out;
}

TEST(CoveragePage, ChromiumShowsTheCountsAndOnePointPerRun) {
  const std::string chromium = chromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium; scripts/deps.sh --test installs it";
  const fs::path dir = fs::path(COVERAGE_SCRATCH_DIR);
  fs::create_directories(dir);
  const Workload& w = *FindWorkload("explorer");
  Coverage c;
  for (std::int64_t seed = 0; seed < 30; ++seed) c.Add(CoverRun(w, DefaultKnobs(w), seed));
  const fs::path page = dir / "coverage.html";
  std::ofstream(page) << c.Page("explorer seeds 0:30");

  const std::string dom = dumpDom(chromium, dir, page);
  ASSERT_NE(dom.find("<h1>explorer seeds 0:30</h1>"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("<th>distinct cluster states</th><td>" + std::to_string(c.DistinctStates()) + "</td>"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("<polyline points=\"([^\"]*)\"")));
  const std::string points = m[1];
  EXPECT_EQ(std::count(points.begin(), points.end(), ','), 30);
  // The last point is the top right corner: all runs, all states.
  EXPECT_EQ(points.substr(points.rfind(' ') + 1), "600.0,0.0");
}

}  // namespace
}  // namespace explore
