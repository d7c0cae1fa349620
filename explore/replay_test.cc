// The numbers replay prints and the page it writes: every line of a
// simulator trace carries the number by which the explanation's causes, the
// page's #event=N and the page's data name that line, and the explorer's
// causes name delivery attempts its step log shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "explore/cli_testing.h"

namespace explore {
namespace {

namespace fs = std::filesystem;

std::string pageText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shrunk commit-safety seed 1351, edited: r2 crashes after LSN 1 is
// durable on it, and the link p -> r1 is cut before LSN 1's barrier reaches
// r1, which fences it without a trace line. The events run then outnumber
// the lines, so a numbering by events run would name the wrong line for
// every cause after the fence.
constexpr char kFencedSilently[] =
    "clusterexplore counterexample\n"
    "version 2\n"
    "workload commit-safety\n"
    "seed 1351\n"
    "mode sync_quorum\n"
    "writes 2\n"
    "jitter-max 8\n"
    "max-events 2000\n"
    "max-time 100000\n"
    "class invariant violation\n"
    "signature data divergence on primary r1 at LSN=N\n"
    "write w1 at 1 on p block 11\n"
    "ship w1 p->r2 sent 2 arrives 3\n"
    "barrier w1 p->r2 sent 4 arrives 5\n"
    "ack w1 r2->p sent 6 arrives 7\n"
    "ship w1 p->r1 sent 9 arrives 17\n"
    "barrier w1 p->r1 sent 11 arrives 12\n"
    "link-down p r1 at 10\n"
    "write w2 at 2 on p block 5\n"
    "ship w2 p->r2 sent 3 arrives 9\n"
    "crash r2 at 8\n"
    "write w11 at 17 on p block 4\n"
    "promote r1 at 17\n"
    "order at 17: promote r1, write w11\n";

// One numbered trace line: its time and event kind.
struct Line {
  std::string time, kind;
};

TEST(ReplayNumbers, EveryCauseAndThePageNameTheLinePrintedWithTheirNumber) {
  const fs::path dir = fs::temp_directory_path() / "replay_numbers_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "fenced.cex").string();
  std::ofstream(file) << kFencedSilently;
  const std::string page = (dir / "run.html").string();
  const struct {
    std::vector<std::string> args;
    std::string header;      // the trace's header
    int unnumbered;          // causes the printed trace leaves out
  } cases[] = {
      {{"replay", "commit-safety", "--jitter-max", "8", "--seed", "2126"}, "trace (34 events):", 0},
      {{"replay", "--file", file}, "trace (24 events, 23 lines):", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--html", page});
    const CliRun r = RunCli(args);
    ASSERT_EQ(r.Status, 1) << r.Err << r.Out;
    EXPECT_NE(r.Out.find("\n" + c.header + "\n"), std::string::npos) << r.Out;

    // The lines, numbered from 0 in order, right-aligned.
    std::vector<Line> lines;
    std::istringstream out(r.Out);
    const std::regex numbered(R"(^ *#(\d+) \[t=(\d+)\] (\w+) on [^:]*: .*$)");
    const std::regex cause(R"(^  (?:#(\d+) )?t=(\d+) (\w+)\b.*$)");
    std::vector<int> causeRows;
    bool inCauses = false;
    int unnumbered = 0;
    for (std::string l; std::getline(out, l);) {
      std::smatch m;
      if (l == "causes:") {
        inCauses = true;
      } else if (inCauses && std::regex_match(l, m, cause)) {
        if (!m[1].matched) {
          ++unnumbered;
          causeRows.push_back(-1);
          continue;
        }
        const int row = std::stoi(m[1]);
        ASSERT_LT(row, static_cast<int>(lines.size())) << l;
        EXPECT_EQ(lines[static_cast<std::size_t>(row)].time, m[2].str()) << l;
        EXPECT_EQ(lines[static_cast<std::size_t>(row)].kind, m[3].str()) << l;
        causeRows.push_back(row);
      } else if (!inCauses && std::regex_match(l, m, numbered)) {
        EXPECT_EQ(std::stoi(m[1]), static_cast<int>(lines.size())) << l;
        lines.push_back({m[2], m[3]});
      }
    }
    ASSERT_FALSE(lines.empty()) << r.Out;
    EXPECT_GE(causeRows.size(), 2u) << r.Out;
    EXPECT_EQ(unnumbered, c.unnumbered) << r.Out;

    // The page draws the same lines under the same numbers: its events in
    // order, the violation's row and the causes' rows.
    const std::string html = pageText(page);
    std::vector<Line> drawn;
    const std::regex event(R"re(\{"t":(\d+),"k":"(\w+)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), event); it != std::sregex_iterator(); ++it) {
      drawn.push_back({(*it)[1], (*it)[2]});
    }
    ASSERT_EQ(drawn.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(drawn[i].time + " " + drawn[i].kind, lines[i].time + " " + lines[i].kind) << "#" << i;
    }
    std::vector<int> pageRows;
    const std::regex row(R"re(\{"r":(-?\d+),"text":)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
      pageRows.push_back(std::stoi((*it)[1]));
    }
    EXPECT_EQ(pageRows, causeRows);
    // The violation was found after the last line: the page opens there.
    std::smatch v;
    ASSERT_TRUE(std::regex_search(html, v, std::regex(R"re("violationEvent":(\d+))re")));
    EXPECT_EQ(std::stoi(v[1]), static_cast<int>(lines.size()) - 1);
    std::smatch after;
    ASSERT_TRUE(std::regex_search(r.Out, after, std::regex(R"(\nt=(\d+) after (\w+) on )")));
    EXPECT_EQ(lines.back().time + " " + lines.back().kind, after[1].str() + " " + after[2].str());
  }

  // A sweep's report and results name the failure by that number too.
  const std::string json = (dir / "out.jsonl").string();
  const CliRun sweep = RunCli({"sweep", "commit-safety", "--jitter-max", "8", "--seeds", "2126", "--json", json});
  EXPECT_EQ(sweep.Status, 1) << sweep.Err;
  EXPECT_NE(sweep.Out.find("\n   first: seed 2126 event 33: t=16 after BarrierFsync on r1: "), std::string::npos)
      << sweep.Out;
  EXPECT_NE(pageText(json).find("\"event\":33}"), std::string::npos) << pageText(json);
  const CliRun merged = RunCli({"merge", json});
  EXPECT_EQ(merged.Out, sweep.Out);
  fs::remove_all(dir);
}

// The explorer's causes cite delivery attempts by their time and ends: each
// is the line its step log shows under the tick that made it.
TEST(ReplayNumbers, TheExplorersCausesAreDeliveryLinesOfItsStepLog) {
  const CliRun r = RunCli({"replay", "explorer", "--seed", "8"});
  ASSERT_EQ(r.Status, 1) << r.Err;
  const std::regex cause(R"(^  t=(\d+) the (\w+) of LSN (\d+) from (\w+) to (\w+) was fenced by (\w+)$)");
  int causes = 0;
  std::istringstream out(r.Out);
  for (std::string l; std::getline(out, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, cause)) continue;
    const std::string line = "\n    t=" + m[1].str() + " " + m[2].str() + " LSN " + m[3].str() + " " + m[4].str() +
                             "->" + m[5].str() + ": fenced by " + m[6].str() + "\n";
    EXPECT_NE(r.Out.find(line), std::string::npos) << line;
    ++causes;
  }
  EXPECT_EQ(causes, 4) << r.Out;
}

}  // namespace
}  // namespace explore
