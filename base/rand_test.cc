// Checks base::Rand against draws recorded from Go's own math/rand (v1): every
// line of testdata/go-rand-vectors.txt is replayed in order on one generator
// per seed, so a single wrong step (seeding, a rejection loop, a draw count)
// shows as the first line that disagrees. Smaller tests pin what the file does
// not exercise: the derived 32-bit draws, re-seeding and the bound-of-1 draw.
#include "base/rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef BASE_TESTDATA_DIR
#define BASE_TESTDATA_DIR "testdata"  // the test's working directory is base/
#endif

namespace base {
namespace {

std::string Permutation(Rand& r, int n) {
  std::vector<int> p(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) p[i] = i;
  r.Shuffle(n, [&](int i, int j) { std::swap(p[i], p[j]); });
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::to_string(p[i]);
  return out + "]";
}

// Replays one "<method> <arg> <result>" line on r.
void CheckDraw(Rand& r, const std::string& method, const std::string& arg,
               const std::string& want) {
  if (method == "Int63") {
    EXPECT_EQ(r.Int63(), std::stoll(want));
  } else if (method == "Int63n") {
    EXPECT_EQ(r.Int63n(std::stoll(arg)), std::stoll(want));
  } else if (method == "Intn") {
    // Go's int is 64 bits and its Intn hands bounds above 2^31-1 to Int63n;
    // ours is 32 bits, so those rows are the caller's Int63n.
    const std::int64_t n = std::stoll(arg);
    if (n > std::numeric_limits<int>::max()) {
      EXPECT_EQ(r.Int63n(n), std::stoll(want));
    } else {
      EXPECT_EQ(r.Intn(static_cast<int>(n)), std::stoll(want));
    }
  } else if (method == "Float64") {
    // 17 significant digits round-trip a double exactly.
    EXPECT_EQ(r.Float64(), std::strtod(want.c_str(), nullptr));
  } else if (method == "Shuffle") {
    EXPECT_EQ(Permutation(r, std::stoi(arg)), want);
  } else {
    FAIL() << "unknown method " << method;
  }
}

TEST(RandTest, ReproducesGoDraws) {
  const std::string path = BASE_TESTDATA_DIR "/go-rand-vectors.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot open " << path;

  std::unique_ptr<Rand> r;
  int seeds = 0;
  int draws = 0;
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(path + ":" + std::to_string(lineno) + ": " + line);
    std::istringstream fields(line);
    std::string method;
    std::string arg;
    fields >> method >> arg;
    if (method == "seed") {
      r = std::make_unique<Rand>(std::stoll(arg));
      ++seeds;
      continue;
    }
    ASSERT_NE(r, nullptr) << "draw before any seed line";
    std::string want;
    std::getline(fields >> std::ws, want);
    CheckDraw(*r, method, arg, want);
    ++draws;
    if (HasFailure()) return;  // later lines only repeat the first divergence
  }
  // Guards against a truncated or misread file passing vacuously.
  EXPECT_EQ(seeds, 13);
  EXPECT_EQ(draws, 468);
}

// Go's first Int63 for seed 0 is 8717895732742165505 (first line of the
// vectors); the narrower draws are fixed slices of that same value.
TEST(RandTest, NarrowDrawsSliceOneInt63) {
  struct Case {
    const char* name;
    std::uint64_t (*draw)(Rand&);
    std::uint64_t want;
  };
  const Case cases[] = {
      {"Uint64 below its top bit",
       [](Rand& r) { return r.Uint64() & ((std::uint64_t{1} << 63) - 1); },
       8717895732742165505u},
      {"Uint32 is bits 62..31", [](Rand& r) { return std::uint64_t{r.Uint32()}; }, 4059586549u},
      {"Int31 is bits 62..32",
       [](Rand& r) { return static_cast<std::uint64_t>(r.Int31()); }, 2029793274u},
      {"Int is the low 31 bits",
       [](Rand& r) { return static_cast<std::uint64_t>(r.Int()); }, 1123914753u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rand r(0);
    EXPECT_EQ(c.draw(r), c.want);
  }
}

// A bound of 1 has a single answer, yet Go still draws once; skipping that
// draw would shift every later value of a replayed run.
TEST(RandTest, BoundOfOneStillDrawsOnce) {
  struct Case {
    const char* name;
    std::int64_t (*draw)(Rand&);
  };
  const Case cases[] = {
      {"Intn(1)", [](Rand& r) { return std::int64_t{r.Intn(1)}; }},
      {"Int31n(1)", [](Rand& r) { return std::int64_t{r.Int31n(1)}; }},
      {"Int63n(1)", [](Rand& r) { return r.Int63n(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rand bounded(42);
    Rand plain(42);
    EXPECT_EQ(c.draw(bounded), 0);
    plain.Int63();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bounded.Int63(), plain.Int63());
  }
}

// The recorded bounds rarely or never reject in Int31n and in Shuffle's
// multiply-shift draw, so these replay both against their plain definitions,
// fed by a twin generator, on bounds where rejections do happen.
TEST(RandTest, RejectionLoopsDrawAsGoDoes) {
  {
    SCOPED_TRACE("Int31n(2^30+1) rejects Int31 draws above 2^30");
    constexpr std::int32_t n = (1 << 30) + 1;
    Rand r(11);
    Rand twin(11);
    int rejected = 0;
    for (int k = 0; k < 200; ++k) {
      std::int32_t v = twin.Int31();
      for (; v > (1 << 30); v = twin.Int31()) ++rejected;
      ASSERT_EQ(r.Int31n(n), v % n) << "draw " << k;
    }
    EXPECT_GT(rejected, 0);
    EXPECT_EQ(r.Int63(), twin.Int63());
  }
  {
    SCOPED_TRACE("Shuffle(2^20) redraws while the low product half < 2^32 mod (i+1)");
    constexpr int n = 1 << 20;
    Rand r(3);
    Rand twin(3);
    int rejected = 0;
    int mismatches = 0;
    int next = n - 1;
    r.Shuffle(n, [&](int i, int j) {
      const auto bound = static_cast<std::uint64_t>(i + 1);
      const std::uint64_t thresh = (std::uint64_t{1} << 32) % bound;
      std::uint64_t prod = twin.Uint32() * bound;
      for (; (prod & 0xffffffffu) < thresh; prod = twin.Uint32() * bound) ++rejected;
      if (i != next-- || j != static_cast<int>(prod >> 32)) ++mismatches;
    });
    EXPECT_EQ(next, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(rejected, 0);
    EXPECT_EQ(r.Int63(), twin.Int63());
  }
}

TEST(RandTest, SeedRestartsTheStream) {
  Rand fresh(7);
  Rand reused(123);
  for (int i = 0; i < 1000; ++i) reused.Int63();  // move tap and feed off their start
  reused.Seed(7);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(reused.Int63(), fresh.Int63()) << "draw " << i;
}

// Seeding computes each step of the Lehmer stream from precomputed powers of
// the multiplier. Checked against the step-by-step loop it replaces (Go's
// seedrand, by Schrage's method) over seeds at the edges of the reductions:
// the first 1,214 draws read every slot of the state twice.
constexpr std::int64_t kCookedForTest[] = {
#include "base/rand_cooked.inc"
};

TEST(RandTest, FastSeedingMatchesTheStepByStepLoop) {
  constexpr std::int64_t kM = 2147483647;
  const auto seedrand = [](std::int32_t x) {
    const std::int32_t hi = x / 44488;
    const std::int32_t lo = x % 44488;
    x = 48271 * lo - 3399 * hi;
    return x < 0 ? x + 2147483647 : x;
  };
  for (const std::int64_t seed :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{42}, kM - 1, kM, kM + 1, 2 * kM, -kM,
        std::int64_t{89482311}, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
        std::int64_t{1} << 40, std::int64_t{123456789}}) {
    SCOPED_TRACE(seed);
    std::int64_t s = seed % kM;
    if (s < 0) s += kM;
    if (s == 0) s = 89482311;
    auto x = static_cast<std::int32_t>(s);
    std::vector<std::uint64_t> vec(607);
    for (int i = -20; i < 607; ++i) {
      x = seedrand(x);
      if (i < 0) continue;
      std::uint64_t u = static_cast<std::uint64_t>(x) << 40;
      x = seedrand(x);
      u ^= static_cast<std::uint64_t>(x) << 20;
      x = seedrand(x);
      u ^= static_cast<std::uint64_t>(x);
      vec[static_cast<std::size_t>(i)] = u ^ static_cast<std::uint64_t>(kCookedForTest[i]);
    }
    Rand fast(seed);
    int tap = 0;
    int feed = 607 - 273;
    for (int draw = 0; draw < 2 * 607; ++draw) {
      if (--tap < 0) tap += 607;
      if (--feed < 0) feed += 607;
      vec[static_cast<std::size_t>(feed)] += vec[static_cast<std::size_t>(tap)];
      ASSERT_EQ(fast.Uint64(), vec[static_cast<std::size_t>(feed)]) << "draw " << draw;
    }
  }
}

TEST(RandDeathTest, NonPositiveBoundAborts) {
  struct Case {
    const char* name;
    void (*call)(Rand&);
  };
  const Case cases[] = {
      {"Intn(0)", [](Rand& r) { r.Intn(0); }},
      {"Int31n(-1)", [](Rand& r) { r.Int31n(-1); }},
      {"Int63n(min)", [](Rand& r) { r.Int63n(std::numeric_limits<std::int64_t>::min()); }},
      {"Shuffle(-1)", [](Rand& r) { r.Shuffle(-1, [](int, int) {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rand r(1);
    EXPECT_DEATH(c.call(r), "invalid");
  }
}

}  // namespace
}  // namespace base
