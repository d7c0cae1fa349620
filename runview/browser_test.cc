// The run views in a real browser: each test writes a page, opens it in
// headless Chromium and checks what a person would see. The DOM after load
// says what the script drew (its summary element: lanes, arrows, the
// highlighted violation or failing step, the rows drawn), and a screenshot,
// decoded here, must show the drawing's colours, not a blank page.
// Without Chromium the tests skip; scripts/deps.sh --test installs it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "distsim/explorer.h"
#include "distsim/schedule.h"
#include "distsim/sim_workload.h"
#include "runview/compare_page.h"
#include "runview/coverage_page.h"
#include "runview/from_distsim.h"
#include "runview/view.h"

namespace runview {
namespace {

namespace fs = std::filesystem;

std::string chromiumPath() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An RGBA image.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::uint32_t bigEndian(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3]));
}

// Decodes the PNGs Chromium writes: 8-bit RGB or RGBA, not interlaced.
// Returns an empty image for anything else.
Image decodePng(const std::string& png) {
  Image img;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return img;
  std::string idat;
  int channels = 0;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = bigEndian(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return {};
    if (type == "IHDR") {
      img.width = static_cast<int>(bigEndian(png, at + 8));
      img.height = static_cast<int>(bigEndian(png, at + 12));
      const int depth = png[at + 16], color = png[at + 17], interlace = png[at + 20];
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return {};
      channels = color == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (channels == 0) return {};
  const std::size_t stride = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> raw((stride + 1) * static_cast<std::size_t>(img.height));
  uLongf rawSize = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      rawSize != raw.size()) {
    return {};
  }
  std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(img.height));
  for (std::size_t y = 0; y < static_cast<std::size_t>(img.height); ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &pixels[y * stride];
    const std::uint8_t* up = y > 0 ? &pixels[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= static_cast<std::size_t>(channels) ? out[x - static_cast<std::size_t>(channels)] : 0;
      const int b = up ? up[x] : 0;
      const int c = up && x >= static_cast<std::size_t>(channels) ? up[x - static_cast<std::size_t>(channels)] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return {};
      }
      out[x] = static_cast<std::uint8_t>(in[x] + predicted);
    }
  }
  img.rgba.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height); ++i) {
    for (std::size_t k = 0; k < 3; ++k) img.rgba[i * 4 + k] = pixels[i * static_cast<std::size_t>(channels) + k];
    img.rgba[i * 4 + 3] = channels == 4 ? pixels[i * 4 + 3] : 255;
  }
  return img;
}

// Pixels within `tolerance` of a colour, per channel.
int countNear(const Image& img, std::array<int, 3> color, int tolerance) {
  int n = 0;
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    bool near = true;
    for (std::size_t k = 0; k < 3; ++k) near = near && std::abs(img.rgba[i + k] - color[k]) <= tolerance;
    n += near;
  }
  return n;
}

// The share of pixels that are not near white.
double inkShare(const Image& img) {
  if (img.rgba.empty()) return 0;
  const int white = countNear(img, {255, 255, 255}, 12);
  return 1.0 - static_cast<double>(white) / (static_cast<double>(img.rgba.size()) / 4);
}

// The value of attribute `name` on the element whose id is `id`, as the
// serialised DOM shows it (entities left as they are); "" when absent.
std::string attribute(const std::string& dom, const std::string& id, const std::string& name) {
  const std::size_t tag = dom.find("id=\"" + id + "\"");
  if (tag == std::string::npos) return "";
  const std::size_t end = dom.find('>', tag);
  const std::size_t at = dom.find(" " + name + "=\"", tag);
  if (at == std::string::npos || at > end) return "";
  const std::size_t start = at + name.size() + 3;
  return dom.substr(start, dom.find('"', start) - start);
}

class BrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    chromium_ = chromiumPath();
    if (chromium_.empty()) {
      GTEST_SKIP() << "chromium is not installed, so the pages cannot be checked in a browser "
                      "(scripts/deps.sh --test installs it)";
    }
    dir_ = fs::path(RUNVIEW_SCRATCH_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  fs::path WritePage(const std::string& name, const std::string& html) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << html;
    return p;
  }

  // Runs Chromium on page with a fresh profile and the given extra flags;
  // returns its standard output (its chatter goes to a log beside the page).
  // It runs as root in CI, hence no sandbox, and in containers whose /dev/shm
  // is small, hence shared memory in /tmp; nothing may reach the network.
  std::string Chromium(const fs::path& page, const std::string& flags, const std::string& fragment = "") {
    const fs::path profile = dir_ / ("profile-" + std::to_string(runs_++));
    std::ostringstream cmd;
    cmd << chromium_
        << " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
           " --disable-background-networking --disable-component-update --disable-sync"
           " --disable-dev-shm-usage --hide-scrollbars --virtual-time-budget=2000 --window-size="
        << window_
        // Quoted: a fragment may join its parts with '&'.
        << " --user-data-dir=" << profile << " " << flags << " 'file://" << fs::absolute(page).string() << fragment << "'"
        << " 2>>" << (dir_ / "chromium.log");
    std::string out;
    if (FILE* f = popen(cmd.str().c_str(), "r")) {
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    fs::remove_all(profile);
    return out;
  }

  // What a person sees once the page has loaded: the DOM as the script left
  // it and a screenshot of the window, from one run of the browser.
  struct Seen {
    std::string dom;
    Image image;
  };
  Seen Open(const fs::path& page, const std::string& fragment = "") {
    const fs::path png = page.string() + ".png";
    Seen seen;
    seen.dom = Chromium(page, "--dump-dom --screenshot=" + png.string(), fragment);
    seen.image = decodePng(readFile(png));
    return seen;
  }

  // The end of what Chromium said on its error stream, for failure messages.
  std::string ChromiumLog() {
    const std::string log = readFile(dir_ / "chromium.log");
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
  }

  std::string chromium_;
  fs::path dir_;
  int runs_ = 0;
  std::string window_ = "1400,900";  // the window's width and height, in CSS pixels
};

SimulatorView violatingRun() {
  distsim::SimKnobs knobs = distsim::DefaultSimKnobs(distsim::SimWorkload::CommitSafety);
  knobs.JitterMax = 8;
  const distsim::SimulatorRun run = distsim::RunSimWorkload(distsim::SimWorkload::CommitSafety, 2126, knobs);
  SimulatorView v = SimulatorViewFromRun(*run.sim);
  v.title = "commit-safety seed 2126";
  return v;
}

TEST_F(BrowserTest, SimulatorPageShowsLanesArrowsAndTheViolation) {
  const SimulatorView v = violatingRun();
  ASSERT_FALSE(v.violation.empty());
  const fs::path page = WritePage("sim.html", RenderSimulatorHtml(v));

  const auto [dom, img] = Open(page);
  const std::string s = "runview-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << dom.substr(0, 2000) << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-lanes"), "node:p node:r1 node:r2");
  EXPECT_EQ(attribute(dom, s, "data-events"), std::to_string(v.events.size()));
  EXPECT_GT(std::stoi(attribute(dom, s, "data-arrows-drawn")), 5);
  EXPECT_EQ(attribute(dom, s, "data-violation-event"), std::to_string(v.violationEvent));
  EXPECT_EQ(attribute(dom, s, "data-violation-drawn"), "true");
  EXPECT_EQ(attribute(dom, s, "data-commits-drawn"), "1");
  EXPECT_GT(std::stoi(attribute(dom, s, "data-ink")), 20);  // thousandths of the canvas
  // The verdict banner and the detail panel show the violation's text.
  const std::size_t verdict = dom.find("id=\"verdict\"");
  ASSERT_NE(verdict, std::string::npos);
  EXPECT_NE(dom.find("data divergence on primary r1 at LSN=1", verdict), std::string::npos);
  EXPECT_NE(dom.find("<h2>#" + std::to_string(v.violationEvent) + " BarrierFsync</h2>"), std::string::npos);

  ASSERT_EQ(img.width, 1400);
  ASSERT_EQ(img.height, 900);
  EXPECT_GT(inkShare(img), 0.05);
  EXPECT_GT(countNear(img, {248, 201, 201}, 6), 2000) << "the violating row's band";
  EXPECT_GT(countNear(img, {47, 111, 219}, 40), 100) << "ship arrows";
  EXPECT_GT(countNear(img, {138, 79, 208}, 40), 100) << "barrier arrows";
}

// The divergence of seed 2126 explained on the page: the property and the
// missing write, the hole in r1's log, the cause rows highlighted and listed,
// and a barrier still in flight at the end drawn as in flight, not lost.
TEST_F(BrowserTest, SimulatorPageExplainsTheViolation) {
  const SimulatorView v = violatingRun();
  ASSERT_FALSE(v.causes.empty());
  const fs::path page = WritePage("why.html", RenderSimulatorHtml(v));
  const auto [dom, img] = Open(page);
  const std::string s = "runview-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << dom.substr(0, 2000) << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-why"), v.why);
  EXPECT_NE(v.why.find("promoted r1 lacks LSN 1 (block 2)"), std::string::npos) << v.why;
  EXPECT_NE(dom.find("a promoted node holds the committed history"), std::string::npos);
  // The hole in r1's log is shown and marked.
  EXPECT_NE(attribute(dom, s, "data-holes").find("r1"), std::string::npos);
  EXPECT_NE(dom.find("<li class=\"hole\">log r1: holds 2 (received 2, flushed 1); lacks 1: a hole</li>"),
            std::string::npos);
  // Every cause with a row is listed with a link to it and banded on the canvas.
  std::string rows;
  for (const CauseRow& c : v.causes) {
    rows += (rows.empty() ? "" : " ") + std::to_string(c.row);
    if (c.row >= 0) {
      EXPECT_NE(dom.find("<a href=\"#event=" + std::to_string(c.row) + "\">"), std::string::npos) << c.text;
    }
  }
  EXPECT_EQ(attribute(dom, s, "data-causes"), rows);
  EXPECT_GT(countNear(img, {251, 217, 168}, 4), 1000) << "the cause rows' band";
  // Messages still queued at the end are in flight; none of them is lost.
  int inFlight = 0;
  for (const SimMessage& m : v.messages) inFlight += m.outcome == Outcome::InFlight;
  EXPECT_GT(inFlight, 0);
  EXPECT_EQ(attribute(dom, s, "data-in-flight"), std::to_string(inFlight));

  // An address that names no event says so.
  const std::string bad = Chromium(page, "--dump-dom", "#event=99999");
  EXPECT_NE(bad.find("id=\"bad-fragment\""), std::string::npos) << bad.substr(0, 1000);
  const std::string good = Chromium(page, "--dump-dom", "#event=3");
  EXPECT_EQ(good.find("id=\"bad-fragment\""), std::string::npos);
}

TEST_F(BrowserTest, ExplorerPageShowsStepsStatesAndTheFailingStep) {
  base::Rand rng(1002);
  distsim::RandDraws draws(rng);
  RecordedWalk walk = RecordExplorerWalk(1002, 60, draws);
  ASSERT_TRUE(walk.Err);
  ExplorerView& v = walk.View;
  v.title = "explorer seed 1002";
  const fs::path page = WritePage("walk.html", RenderExplorerHtml(v));

  const auto [dom, img] = Open(page);
  const std::string s = "runview-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << dom.substr(0, 2000) << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-nodes"), "p r1 r2");
  EXPECT_EQ(attribute(dom, s, "data-steps"), std::to_string(v.steps.size()));
  EXPECT_EQ(attribute(dom, s, "data-failing-step"), std::to_string(v.failingStep));
  EXPECT_EQ(attribute(dom, s, "data-failing-drawn"), "true");
  // The failing row is drawn and marked, with its step's event and detail.
  const std::string row = "data-row=\"" + std::to_string(v.failingStep + 1) + "\"";
  const std::size_t at = dom.find(row);
  ASSERT_NE(at, std::string::npos);
  const std::size_t open = dom.rfind('<', at);
  EXPECT_NE(dom.substr(open, at - open).find("fail"), std::string::npos) << dom.substr(open, 200);
  EXPECT_NE(dom.find(v.steps.back().detail, at), std::string::npos);
  EXPECT_NE(dom.find("pending lsn 3 marked committed above coordinator committed lsn 0"), std::string::npos);

  ASSERT_EQ(img.width, 1400);
  EXPECT_GT(inkShare(img), 0.05);
  EXPECT_GT(countNear(img, {253, 236, 236}, 3), 3000) << "the failing row's band";
  EXPECT_GT(countNear(img, {255, 241, 168}, 3), 300) << "cells that changed in a step";

  // What broke and why stands under the verdict; a node with a hole in its
  // log is marked; a tick's deliveries and fences show in its detail.
  EXPECT_EQ(attribute(dom, s, "data-why"), v.why);
  EXPECT_NE(v.why.find("writes commit in log order"), std::string::npos) << v.why;
  EXPECT_NE(dom.find("class=\"node hole"), std::string::npos);
  int tick = -1;
  for (const ExplorerStep& step : v.steps) {
    if (!step.deliveries.empty() && step.deliveries.front().find("fenced by") != std::string::npos) tick = step.step;
  }
  ASSERT_GE(tick, 0) << "seed 1002 fences a message inside a tick";
  const std::string linked = Chromium(page, "--dump-dom", "#step=" + std::to_string(tick));
  const std::size_t inside = linked.find("<ul id=\"deliveries\">");
  ASSERT_NE(inside, std::string::npos) << ChromiumLog();
  std::string shown = v.steps[static_cast<std::size_t>(tick)].deliveries.front();
  shown.replace(shown.find("->"), 2, "-&gt;");  // as the DOM dump escapes it
  EXPECT_NE(linked.find(shown, inside), std::string::npos) << linked.substr(inside, 300);
  EXPECT_EQ(linked.find("id=\"bad-fragment\""), std::string::npos);
  EXPECT_NE(Chromium(page, "--dump-dom", "#step=-3").find("id=\"bad-fragment\""), std::string::npos);
  // A walk without the progress check has no quiet period to link to.
  EXPECT_NE(Chromium(page, "--dump-dom", "#quiet").find("id=\"bad-fragment\""), std::string::npos);
}

// Under the progress check seed 1351 stalls in the quiet period after its
// walk: the page draws that period as a row after the last step, marks it
// as where the run failed and opens there, with what its ticks delivered.
TEST_F(BrowserTest, ExplorerPageDrawsTheQuietPeriodInWhichTheWalkStalled) {
  base::Rand rng(1351);
  distsim::RandDraws draws(rng);
  distsim::RunRules rules;
  rules.CheckProgress = true;
  RecordedWalk walk = RecordExplorerWalk(1351, 60, draws, rules);
  ASSERT_TRUE(walk.Err);
  ExplorerView& v = walk.View;
  ASSERT_TRUE(v.quietFailed);
  ASSERT_FALSE(v.quiet.deliveries.empty());
  v.title = "explorer seed 1351 --check progress";
  const fs::path page = WritePage("quiet.html", RenderExplorerHtml(v));

  const auto [dom, img] = Open(page);
  const std::string s = "runview-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << dom.substr(0, 2000) << ChromiumLog();
  const std::string quietRow = std::to_string(v.steps.size() + 1);
  EXPECT_EQ(attribute(dom, s, "data-quiet-row"), quietRow);
  EXPECT_EQ(attribute(dom, s, "data-failing-row"), quietRow);
  EXPECT_EQ(attribute(dom, s, "data-failing-step"), "-1");
  EXPECT_EQ(attribute(dom, s, "data-failing-drawn"), "true");
  EXPECT_EQ(attribute(dom, s, "data-selected"), quietRow);
  EXPECT_EQ(attribute(dom, s, "data-quiet-deliveries"), std::to_string(v.quiet.deliveries.size()));
  EXPECT_NE(dom.find("failed in the quiet period after the last step"), std::string::npos);
  // The row itself: marked as the failure, named, after the last step's.
  const std::size_t at = dom.find("data-row=\"" + quietRow + "\"");
  ASSERT_NE(at, std::string::npos);
  const std::size_t open = dom.rfind('<', at);
  EXPECT_NE(dom.substr(open, at - open).find("xrow quiet fail"), std::string::npos) << dom.substr(open, 200);
  EXPECT_NE(dom.find("quiet period", at), std::string::npos);
  EXPECT_NE(dom.find("data-row=\"" + std::to_string(v.steps.size()) + "\""), std::string::npos);
  // Its detail: what it did and the attempts its ticks made.
  const std::size_t inside = dom.find("<h3>inside the quiet period</h3>");
  ASSERT_NE(inside, std::string::npos) << ChromiumLog();
  std::string first = v.quiet.deliveries.front();
  first.replace(first.find("->"), 2, "-&gt;");  // as the DOM dump escapes it
  EXPECT_NE(dom.find(first, inside), std::string::npos) << dom.substr(inside, 300);
  EXPECT_GT(countNear(img, {253, 236, 236}, 3), 3000) << "the failing row's band";
}

// A write queued on p runs after r1's promotion, so r1 takes it: the page
// draws it on r1's lane and says where it was queued.
TEST_F(BrowserTest, AWriteTakenByANewPrimaryIsOnItsLane) {
  distsim::SimSchedule schedule;
  for (const char* line : {"write w1 at 1 on p block 11", "write w11 at 17 on p block 4", "promote r1 at 17",
                           "order at 17: promote r1, write w11"}) {
    ASSERT_FALSE(distsim::ParseScheduleLine(line, schedule)) << line;
  }
  auto [run, err] = distsim::PrepareScheduledSimWorkload(
      distsim::SimWorkload::CommitSafety, schedule, distsim::DefaultSimKnobs(distsim::SimWorkload::CommitSafety));
  ASSERT_FALSE(err) << err.Message();
  run.sim->Run();
  SimulatorView v = SimulatorViewFromRun(*run.sim);
  v.title = "a write after a promotion";
  int write = -1;
  for (std::size_t i = 0; i < v.events.size(); ++i) {
    if (v.events[i].kind == "WriteStart" && v.events[i].lsn == 2) write = static_cast<int>(i);
  }
  ASSERT_GE(write, 0);
  const fs::path page = WritePage("write.html", RenderSimulatorHtml(v));

  const auto [dom, img] = Open(page, "#event=" + std::to_string(write));
  const std::string s = "runview-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << dom.substr(0, 2000) << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-selected"), std::to_string(write));
  EXPECT_NE(dom.find("<h2>#" + std::to_string(write) + " WriteStart</h2>"), std::string::npos);
  EXPECT_NE(dom.find("<dt>node</dt><dd>r1</dd><dt>queued on</dt><dd>p</dd>"), std::string::npos);
  // On screen: the write's dot (a dark disc) lies on r1's lane, in the
  // selected row's band, and nothing dark lies on p's lane there. The lanes
  // of p and r1 are centred at 224 and 328 pixels.
  ASSERT_EQ(img.width, 1400);
  auto near = [&](int x, int y, std::array<int, 3> c, int tolerance) {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) +
                           static_cast<std::size_t>(x)) * 4;
    for (std::size_t k = 0; k < 3; ++k) {
      if (std::abs(img.rgba[i + k] - c[k]) > tolerance) return false;
    }
    return true;
  };
  int band = 0, onR1 = 0, onP = 0;
  for (int y = 0; y < img.height; ++y) {
    if (!near(40, y, {255, 241, 176}, 4)) continue;  // the selected row's band
    ++band;
    for (int dx = -6; dx <= 6; ++dx) {
      onR1 += near(328 + dx, y, {29, 35, 48}, 30);
      onP += near(224 + dx, y, {29, 35, 48}, 30);
    }
  }
  EXPECT_GT(band, 10) << "the selected row is in view";
  EXPECT_GT(onR1, 40) << "the write's dot on r1's lane";
  EXPECT_EQ(onP, 0) << "nothing on p's lane in that row";
}

// Narrowing a run: the address's filters (by LSN, node and event kind) leave
// exactly the events they match, plus the violation and its causes, and a
// rise of the committed LSN is marked on its own event's row or, hidden, not
// at all; every part of the address that names nothing the run has is
// listed, and the rest applies. The final-state panel sets each node against
// the reference history: r1's missing block and both holes.
TEST_F(BrowserTest, FiltersNarrowTheRunAndTheFinalStateFacesTheReference) {
  const SimulatorView v = violatingRun();
  const fs::path page = WritePage("filters.html", RenderSimulatorHtml(v));
  auto kept = [&](int row) {
    if (row == v.violationEvent) return true;
    for (const CauseRow& c : v.causes) {
      if (c.row == row) return true;
    }
    return false;
  };
  // Whether a filter leaves event i, and how many events it leaves.
  auto leaves = [&](std::size_t i, std::uint64_t lsn, const std::string& node, const std::string& kind) {
    const SimEvent& e = v.events[i];
    const bool onNode = node.empty() || v.lanes[static_cast<std::size_t>(e.lane)].name == node || e.node == node ||
                        e.from == node || e.to == node;
    return kept(static_cast<int>(i)) || ((lsn == 0 || e.lsn == lsn) && onNode && (kind.empty() || e.kind == kind));
  };
  auto count = [&](std::uint64_t lsn, const std::string& node, const std::string& kind) {
    int n = 0;
    for (std::size_t i = 0; i < v.events.size(); ++i) n += leaves(i, lsn, node, kind);
    return n;
  };
  // The events whose rise of the committed LSN the filter leaves, in order.
  auto marks = [&](std::uint64_t lsn, const std::string& node, const std::string& kind, int also) {
    std::string out;
    for (const CommitAdvance& c : v.commits) {
      if (c.event != also && !leaves(static_cast<std::size_t>(c.event), lsn, node, kind)) continue;
      out += (out.empty() ? "" : " ") + std::to_string(c.event);
    }
    return out;
  };
  ASSERT_EQ(v.commits.size(), 1u);
  const std::string s = "runview-summary";
  const struct {
    std::string fragment;
    int want;
    std::string marks;
  } rows[] = {
      {"#lsn=1&node=r1", count(1, "r1", ""), marks(1, "r1", "", -1)},
      {"#kind=ShipDeliver", count(0, "", "ShipDeliver"), marks(0, "", "ShipDeliver", -1)},
      // The event the address names stays, whatever the filter.
      {"#node=r2&event=3", count(0, "r2", "") + (leaves(3, 0, "r2", "") ? 0 : 1), marks(0, "r2", "", 3)},
  };
  // The rise is hidden by one filter and shown by another.
  EXPECT_EQ(rows[1].marks, "");
  EXPECT_EQ(rows[2].marks, std::to_string(v.commits.front().event));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fragment);
    const std::string dom = Chromium(page, "--dump-dom", row.fragment);
    ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << ChromiumLog();
    EXPECT_EQ(attribute(dom, s, "data-shown"), std::to_string(row.want));
    EXPECT_LT(row.want, static_cast<int>(v.events.size()));
    if (row.fragment.find("event=") == std::string::npos) {
      EXPECT_EQ(attribute(dom, s, "data-violation-drawn"), "true");
    }
    EXPECT_EQ(dom.find("id=\"bad-fragment\""), std::string::npos);
    EXPECT_NE(dom.find(std::to_string(row.want) + " of " + std::to_string(v.events.size()) + " events"),
              std::string::npos);
    EXPECT_EQ(attribute(dom, s, "data-commit-marks"), row.marks);
    EXPECT_EQ(attribute(dom, s, "data-commits-drawn"), row.marks.empty() ? "0" : "1");
  }
  const struct {
    std::string fragment;
    std::string parts;   // the parts listed as naming nothing
    std::string filter;  // what applies of the rest
  } bad[] = {
      {"#kind=Nope", "kind=Nope", ""},
      {"#lsn=3-1", "lsn=3-1", ""},
      {"#node=r9", "node=r9", ""},
      {"#colour=red", "colour=red", ""},
      // Every kind of part at once, each listed (an LSN no event carries
      // among them); the one that names something applies.
      {"#node=r9&lsn=99&kind=Nope&event=99999&colour=red&kind=ShipDeliver",
       "node=r9 lsn=99 kind=Nope event=99999 colour=red", "kind=ShipDeliver"},
      // Filters that each name something but together match no event.
      {"#lsn=1&kind=Promote", "lsn=1&amp;kind=Promote", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.fragment);
    const std::string dom = Chromium(page, "--dump-dom", b.fragment);
    ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << ChromiumLog();
    EXPECT_EQ(attribute(dom, "bad-fragment", "data-parts"), b.parts);
    EXPECT_EQ(attribute(dom, s, "data-filter"), b.filter);
  }

  const auto [dom, img] = Open(page);
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-shown"), std::to_string(v.events.size()));  // unfiltered
  EXPECT_EQ(attribute(dom, s, "data-final-differs"), "r1");
  EXPECT_EQ(attribute(dom, s, "data-final-lacks"), "r1 r2");
  const std::size_t final = dom.find("<details id=\"final\" open=\"\">");
  ASSERT_NE(final, std::string::npos);
  EXPECT_NE(dom.find("committed LSN 1 of", final), std::string::npos);
  EXPECT_NE(dom.find("<td class=\"hole\">block 2: 0, want 1</td>", final), std::string::npos);
  EXPECT_NE(dom.find("<td class=\"hole\">1: a hole</td>", final), std::string::npos);
  EXPECT_GT(std::stoi(attribute(dom, s, "data-ink")), 20);
  // The holes over time: r1's from the arrival of LSN 2, r2's from that of
  // LSN 3, each to the end, drawn beside their lanes.
  std::string spans;
  for (const HoleSpan& h : v.holeSpans) {
    spans += (spans.empty() ? "" : " ") + v.lanes[static_cast<std::size_t>(h.lane)].name + ":" +
             std::to_string(h.from) + "-" + (h.to < 0 ? "end" : std::to_string(h.to)) + ":" + h.lacks;
  }
  EXPECT_EQ(attribute(dom, s, "data-hole-spans"), spans);
  EXPECT_NE(spans.find("r1:30-end:1"), std::string::npos) << spans;
  EXPECT_EQ(attribute(dom, s, "data-holes-drawn"), "2");
  EXPECT_GT(countNear(img, {211, 47, 111}, 10), 80) << "the holes' bars";
}

// Thousands of events: the page opens at the event its address names and
// draws only the rows in view there.
TEST_F(BrowserTest, ALargeTraceDrawsOnlyWhatIsInView) {
  distsim::SimKnobs knobs = distsim::DefaultSimKnobs(distsim::SimWorkload::WithFaults);
  knobs.Writes = 800;
  knobs.MaxEvents = 50000;
  knobs.FaultRate = 0;  // no faults: the run goes on to its last write
  const distsim::SimulatorRun run = distsim::RunSimWorkload(distsim::SimWorkload::WithFaults, 7, knobs);
  const SimulatorView v = SimulatorViewFromRun(*run.sim);
  ASSERT_GT(v.events.size(), 10000u);
  const fs::path page = WritePage("large.html", RenderSimulatorHtml(v));

  const int target = 9000;
  const std::string dom = Chromium(page, "--dump-dom", "#event=" + std::to_string(target));
  const std::string s = "runview-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-events"), std::to_string(v.events.size()));
  EXPECT_EQ(attribute(dom, s, "data-selected"), std::to_string(target));
  const std::string rows = attribute(dom, s, "data-rows-drawn");
  const std::size_t dash = rows.find('-');
  ASSERT_NE(dash, std::string::npos) << rows;
  const int first = std::stoi(rows.substr(0, dash)), last = std::stoi(rows.substr(dash + 1));
  EXPECT_LE(first, target);
  EXPECT_GE(last, target);
  EXPECT_LT(last - first, 60) << rows;
  EXPECT_NE(dom.find("<h2>#" + std::to_string(target) + " " + v.events[target].kind + "</h2>"), std::string::npos);
  const int arrows = std::stoi(attribute(dom, s, "data-arrows-drawn"));
  EXPECT_GT(arrows, 0);
  EXPECT_LT(arrows, 400);
  // One LSN of the whole run: a handful of rows, its messages among them.
  const std::string one = Chromium(page, "--dump-dom", "#lsn=500");
  ASSERT_EQ(attribute(one, s, "data-ready"), "true") << ChromiumLog();
  const int shown = std::stoi(attribute(one, s, "data-shown"));
  EXPECT_GT(shown, 3);
  EXPECT_LT(shown, 40);
  EXPECT_GT(std::stoi(attribute(one, s, "data-arrows-drawn")), 0);
}

// Text from the run is shown as text: a note that looks like markup neither
// ends the data element nor runs, and reads back unchanged.
TEST_F(BrowserTest, HostileNotesAreShownAsText) {
  SimulatorView v;
  v.title = "hostile";
  v.lanes = {{"p", LaneKind::Node}};
  SimEvent e;
  e.time = 1;
  e.kind = "WriteStart";
  e.node = "p";
  e.note = "</script><script>document.body.setAttribute('data-pwned','1')</script>\xE2\x80\xA8<!--";
  v.events = {e};
  v.violationEvent = 0;
  v.violation = "t=1 after WriteStart on p: " + e.note;
  const fs::path page = WritePage("hostile.html", RenderSimulatorHtml(v));

  const std::string dom = Chromium(page, "--dump-dom");
  ASSERT_EQ(attribute(dom, "runview-summary", "data-ready"), "true") << ChromiumLog();
  EXPECT_EQ(dom.find("data-pwned=\"1\""), std::string::npos);
  EXPECT_NE(dom.find("<dd>&lt;/script&gt;&lt;script&gt;document.body.setAttribute('data-pwned','1')&lt;/script&gt;"),
            std::string::npos);
}

// The comparison page: one bar per non-zero cell, as long as its rate
// against the largest, coloured by class, a new signature outlined; a
// signature's text stays text.
TEST_F(BrowserTest, ComparePageDrawsOneBarPerFailingCell) {
  CompareView v;
  v.title = "compare explorer";
  // A third column whose variant cannot act on the workload shows "n/a".
  v.columns = {{"none", 1000, 400}, {"commit-in-order", 1000, 200}, {"resend-unacked", 0, 0, 0, "resend-unacked"}};
  v.rows = {{"invariant violation", "pending lsn N <b>marked</b> committed", "no committed write is lost",
             {{true, 400, 3, "40.00%", false}, {}, {}}},
            {"stall", "write lsn N uncommitted after the quiet period", "recovery converges or escalates",
             {{}, {true, 200, 5, "20.00%", true}, {}}}};
  const fs::path page = WritePage("compare.html", RenderCompareHtml(v));

  const auto [dom, img] = Open(page);
  const std::string s = "compare-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << dom.substr(0, 2000) << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-columns"), "none|commit-in-order|resend-unacked");
  EXPECT_EQ(attribute(dom, s, "data-rows"), "2");
  EXPECT_EQ(attribute(dom, s, "data-bars"), "2");
  EXPECT_EQ(attribute(dom, s, "data-new"), "1");
  EXPECT_NE(dom.find("400 (40.00%) first 3"), std::string::npos);
  // Both rows and the footer say "n/a" in the column that was not run.
  std::size_t na = 0;
  for (std::size_t at = dom.find(">n/a<"); at != std::string::npos; at = dom.find(">n/a<", at + 1)) ++na;
  EXPECT_EQ(na, 3u) << dom;
  EXPECT_NE(dom.find("invariant violation: pending lsn N &lt;b&gt;marked&lt;/b&gt; committed"), std::string::npos);
  // The violation's bar is twice the stall's: 160 by 14 pixels against 80.
  EXPECT_GT(countNear(img, {214, 69, 69}, 8), 160 * 14 * 9 / 10) << "the violation's bar";
  const int stallBar = countNear(img, {224, 138, 30}, 8);
  EXPECT_GT(stallBar, 80 * 14 * 9 / 10) << "the stall's bar";
  EXPECT_LT(stallBar, 160 * 14) << "the stall's bar";
}

// A wide comparison in a narrow window: the table scrolls sideways in its
// box while its first column (signatures, footers, cost names) stays at the
// box's left edge, on top and opaque, so a bar scrolled under it does not
// show through; each column's rules, the replay commands and the cost rows
// are on the page as text. A probe appended to the page scrolls the box the
// way a person would and reports where the first column's cells ended up.
TEST_F(BrowserTest, ComparePageKeepsItsFirstColumnInViewWhenScrolledSideways) {
  CompareView v;
  v.title = "compare explorer";
  v.columns = {{"none", 100, 40},
               {"commit-in-order", 100, 20, 0, "", {"commit-in-order: no commit above a hole"}},
               {"promote-complete", 100, 10, 0, "", {"promote-complete: a promotion needs every committed LSN"}},
               {"both", 100, 5, 0, "",
                {"commit-in-order: no commit above a hole", "promote-complete: a promotion needs every committed LSN"}}};
  const std::string replay = "clusterexplore replay explorer --seed 5 --variant commit-in-order,promote-complete";
  v.rows = {{"invariant violation", "pending lsn N committed", "no committed write is lost",
             {{true, 40, 3, "40.00%", false, "clusterexplore replay explorer --seed 3"},
              {true, 20, 5, "20.00%", false, replay},
              {},
              {}}},
            {"stall", "write lsn N uncommitted", "writes commit",
             {{}, {}, {true, 10, 8, "10.00%", true, "x"}, {true, 5, 9, "5.00%", true, "y"}}}};
  v.costs = {{"commit latency, mean (model time)", {"4.2", "5.1", "n/a", "6.0"}},
             {"messages per committed write", {"7.5", "8.0", "9.1", "9.3"}}};
  std::string html = RenderCompareHtml(v);
  // Scrolls the box until half of the first failure's bar in the
  // commit-in-order column (80 pixels long) lies under the first column.
  html.insert(html.rfind("</body>"), R"js(<script>
(function(){
const box=document.getElementById('compare-scroll'),t=document.getElementById('compare');
const first=[...t.rows].map(r=>r.cells[0]),bar=t.rows[1].cells[2].querySelector('.bar');
box.scrollLeft=bar.getBoundingClientRect().left-first[0].getBoundingClientRect().right+40;
const b=box.getBoundingClientRect();let stuck=0,onTop=0,right=0;
for(const c of first){const r=c.getBoundingClientRect();stuck+=Math.abs(r.left-b.left)<1;right=Math.max(right,r.right);
const e=document.elementFromPoint(r.left+r.width/2,r.top+Math.min(r.height/2,10));onTop+=!!e&&c.contains(e);}
const p=document.createElement('div');p.id='probe';p.hidden=true;
Object.assign(p.dataset,{scrolled:box.scrollLeft,cells:first.length,stuck:stuck,onTop:onTop,right:Math.round(right),
barLeft:Math.round(bar.getBoundingClientRect().left),
replays:[...t.querySelectorAll('code.replay')].map(c=>c.textContent).join('|')});document.body.appendChild(p);
})();
</script>
)js");
  const fs::path page = WritePage("narrow.html", html);
  window_ = "480,900";

  const auto [dom, img] = Open(page);
  const std::string s = "compare-summary";
  ASSERT_EQ(attribute(dom, s, "data-ready"), "true") << dom.substr(0, 2000) << ChromiumLog();
  EXPECT_EQ(attribute(dom, s, "data-rules"), "4");
  EXPECT_EQ(attribute(dom, s, "data-replays"), "4");
  EXPECT_EQ(attribute(dom, s, "data-costs"), "2");
  // The header, two failures, the footer, the costs' heading and two costs.
  ASSERT_EQ(attribute(dom, "probe", "data-cells"), "7") << ChromiumLog();
  EXPECT_GT(std::stoi(attribute(dom, "probe", "data-scrolled")), 100) << "the table is wider than the window";
  EXPECT_EQ(attribute(dom, "probe", "data-stuck"), "7") << "every first cell at the box's left edge";
  EXPECT_EQ(attribute(dom, "probe", "data-on-top"), "7") << "every first cell on top where it stands";
  const int right = std::stoi(attribute(dom, "probe", "data-right"));
  EXPECT_LT(std::stoi(attribute(dom, "probe", "data-bar-left")), right) << "the bar is partly under the first column";
  EXPECT_LT(right, 300);
  // As text: the rules under the headers, the catalogue's protocol named,
  // a replay command and the cost rows with their values.
  EXPECT_NE(dom.find("<b>commit-in-order</b>: no commit above a hole"), std::string::npos) << dom;
  EXPECT_NE(dom.find("no variant: the catalogue's protocol"), std::string::npos);
  EXPECT_NE(attribute(dom, "probe", "data-replays").find("|" + replay + "|"), std::string::npos);
  EXPECT_NE(dom.find("<td>commit latency, mean (model time)</td><td>4.2</td><td>5.1</td><td>n/a</td><td>6.0</td>"),
            std::string::npos);
  EXPECT_NE(dom.find("<td>messages per committed write</td><td>7.5</td>"), std::string::npos);

  // On screen: the window is narrow, and the bar's part under the first
  // column is hidden by it while the rest shows.
  ASSERT_EQ(img.width, 480);
  int under = 0, beside = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 480 + static_cast<std::size_t>(x)) * 4;
      const bool red = std::abs(img.rgba[i] - 214) <= 8 && std::abs(img.rgba[i + 1] - 69) <= 8 &&
                       std::abs(img.rgba[i + 2] - 69) <= 8;
      (x < right ? under : beside) += red;
    }
  }
  EXPECT_EQ(under, 0) << "a bar shows through the first column";
  EXPECT_GT(beside, 30 * 14) << "the bar's visible part";
}

// The coverage page: the counts table and the saturation curve, with one
// point per run, the last at the top right corner (all runs, all states).
TEST_F(BrowserTest, CoveragePageShowsTheCountsAndOnePointPerRun) {
  CoverageView c;
  c.title = "explorer seeds 0:30";
  c.runs = 30;
  for (std::int64_t run = 1; run <= c.runs; ++run) c.curve.emplace_back(run, 40 * run - run * run / 2);
  c.distinctStates = c.curve.back().second;
  c.roleEvents = {{"primary commit_write", 90}, {"replica tick", 30}};
  c.fences = {{"node_down", 12}};
  c.promotions = 4;
  const fs::path page = WritePage("coverage.html", RenderCoverageHtml(c));

  const std::string dom = Chromium(page, "--dump-dom");
  ASSERT_NE(dom.find("<h1>explorer seeds 0:30</h1>"), std::string::npos) << dom.substr(0, 2000) << ChromiumLog();
  EXPECT_NE(dom.find("<th>distinct cluster states</th><td>" + std::to_string(c.distinctStates) + "</td>"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("<polyline points=\"([^\"]*)\"")));
  const std::string points = m[1];
  EXPECT_EQ(std::count(points.begin(), points.end(), ','), 30);
  EXPECT_EQ(points.substr(points.rfind(' ') + 1), "600.0,0.0");
}

}  // namespace
}  // namespace runview
