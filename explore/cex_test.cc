// Counterexample files: a round trip, and one clear error per way a file can
// be wrong, naming its line.
#include "explore/cex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace explore {
namespace {

TEST(Counterexample, RoundTrip) {
  Counterexample c;
  c.W = DefaultCatalog().Find("explorer");
  c.K = DefaultKnobs(*c.W);
  c.K.Steps = 3;
  c.Seed = 8;
  c.Expect = {FailureClass::InvariantViolation, "pending lsn N marked committed above coordinator committed lsn N"};
  c.Draws = {{4, 0}, {6, 0}, {1, 2}};
  c.Notes = {"step 0 stop_node p", "", "step 2 tick ticks=3"};
  const std::string text = FormatCounterexample(c);
  EXPECT_NE(text.find("\ndraws 4 0  # step 0 stop_node p\ndraws 6 0\n"), std::string::npos) << text;
  auto [back, err] = ParseCounterexample(text, "c.txt");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.W, c.W);
  EXPECT_EQ(back.K.Steps, 3);
  EXPECT_EQ(back.Seed, 8);
  EXPECT_EQ(back.Expect, c.Expect);
  EXPECT_EQ(back.Draws, c.Draws);
  EXPECT_EQ(FlatDraws(back), (std::vector<int>{4, 0, 6, 0, 1, 2}));

  Counterexample sim;
  sim.W = DefaultCatalog().Find("commit-safety");
  sim.K = DefaultKnobs(*sim.W);
  sim.K.Sim.JitterMax = 8;
  sim.K.Sim.MaxEvents = 33;
  sim.Seed = 1951;
  auto [simBack, simErr] = ParseCounterexample(FormatCounterexample(sim), "s.txt");
  ASSERT_FALSE(simErr) << simErr.Message();
  EXPECT_EQ(AllKnobs(*sim.W, simBack.K), AllKnobs(*sim.W, sim.K));
  EXPECT_TRUE(simBack.Expect.Class.empty());
}

TEST(Counterexample, RefusesWithTheLine) {
  const std::string head = "clusterexplore counterexample\nversion 1\n";
  const std::string head2 = "clusterexplore counterexample\nversion 2\n";
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "c.txt: empty file"},
      {"hello\n", "c.txt:1: not a counterexample file (want \"clusterexplore counterexample\" first)"},
      {"clusterexplore counterexample\nversion 3\n", "c.txt:2: version 3 files are not supported (want 2)"},
      {"clusterexplore counterexample\nworkload explorer\n", "c.txt:2: want the version line before \"workload\""},
      {head + "workload explorer\nseed 1\ncolour red\n", "c.txt:5: unknown key \"colour\""},
      {head + "workload explorer\nseed 1\njitter-max 8\n", "c.txt:5: workload explorer does not take --jitter-max"},
      {head + "workload explorer\nseed 1\ndraws 1 x\n", "c.txt:5: invalid draw \"x\""},
      {head + "workload explorer\n", "c.txt: want version, workload and seed lines"},
      {head + "workload locks\nseed 1\ndraws 1\n", "c.txt: workload locks takes no draws"},
      // Versions compare whole: 2^32 + 1 is not version 1.
      {"clusterexplore counterexample\nversion 4294967297\n",
       "c.txt:2: version 4294967297 files are not supported (want 2)"},
      {"clusterexplore counterexample\nversion 99999999999999999999\n",
       "c.txt:2: invalid version \"99999999999999999999\""},
      {head + "workload explorer\nseed 1\ndraws 1 -0\n", "c.txt:5: invalid draw \"-0\""},
      {head + "workload explorer\nseed 1\ndraws 2147483648\n", "c.txt:5: invalid draw \"2147483648\""},
      // An expected signature is a class and a text: one alone would be
      // checked against nothing on replay.
      {head + "workload explorer\nseed 1\nsignature lost write\n",
       "c.txt: want class and signature lines together"},
      {head + "workload explorer\nseed 1\nclass step refusal\n", "c.txt: want class and signature lines together"},
      // A class is one of the four: a typo is no fifth class, which replay
      // would then report as an unexpected failure.
      {head + "workload explorer\nseed 1\nclass\nsignature x\n",
       "c.txt:5: unknown failure class \"\" (want \"invariant violation\", \"step refusal\", \"determinism\" or \"stall\")"},
      {head + "workload explorer\nseed 1\nclass invariant-violation\nsignature x\n",
       "c.txt:5: unknown failure class \"invariant-violation\" (want \"invariant violation\", \"step refusal\", "
       "\"determinism\" or \"stall\")"},
      // Schedules belong to simulator workloads and must be runnable.
      {head2 + "workload explorer\nseed 1\nwrite w1 at 3 on p block 2\n",
       "c.txt:5: a schedule line wants a simulator workload named before it"},
      {head2 + "workload commit-safety\nseed 1\nwrite w1 at x on p block 2\n",
       "c.txt:5: write w1 at x on p block 2: bad time \"x\""},
      {head2 + "workload commit-safety\nseed 1\nship w1 p->r1 sent 4\n", "c.txt: ship w1 p->r1: no write named w1"},
      {head + "workload commit-safety\nseed 1\nwrite w1 at 3 on p block 2\n",
       "c.txt:5: a schedule line in a version 1 file (schedules came with version 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [cex, err] = ParseCounterexample(c.text, "c.txt");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  auto [none, err] = ReadCounterexampleFile("/nonexistent/cex.txt");
  EXPECT_EQ(err.Message(), "read /nonexistent/cex.txt: No such file or directory");
  EXPECT_EQ(ReadCounterexampleFile(".").second.Message(), "read .: is a directory");
  // A file that never ends: a zero device of the test's own, in a folder of
  // its own, never the machine's.
  std::string dir = ::testing::TempDir() + "cex_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string zero = dir + "/zero";
  bool made = ::mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  if (const int fd = made ? ::open(zero.c_str(), O_RDONLY) : -1; fd >= 0) {
    ::close(fd);
  } else {
    made = false;  // refused, or a mount that opens no devices
  }
  if (made) {
    EXPECT_EQ(ReadCounterexampleFile(zero).second.Message(), "read " + zero + ": not a regular file");
  }
  // A FIFO no one writes to: refused at once, not waited on.
  const std::string fifo = dir + "/entry.cex";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadCounterexampleFile(fifo).second.Message(), "read " + fifo + ": not a regular file");
  ::unlink(fifo.c_str());
  ::unlink(zero.c_str());
  ::rmdir(dir.c_str());
  if (!made) GTEST_SKIP() << "cannot make a device node here: the endless file case is skipped";
}

}  // namespace
}  // namespace explore
