// Go's math/rand (v1) generator, reproduced draw for draw: the additive
// lagged-Fibonacci source (lags 607 and 273) and the Rand methods built on it.
// Every step mirrors Go's code, including the order and number of source draws,
// because a seed must replay the same run in both worlds. Arithmetic that Go
// lets wrap (64-bit sums and shifts) is done on unsigned values here so that
// it wraps the same way without undefined behaviour.
#include "base/rand.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace base {
namespace {

constexpr std::int64_t kCooked[] = {
#include "base/rand_cooked.inc"
};

constexpr std::int32_t kInt32Max = 2147483647;  // 2^31 - 1, the seeding modulus
constexpr std::int32_t kSeedZero = 89482311;  // stands in for a seed that is 0 mod 2^31-1

// Seeding runs the Lehmer generator x = 48271 * x mod (2^31 - 1) for 20 + 3 *
// 607 steps. Step k from x0 is x0 * 48271^k mod (2^31 - 1), so with the powers
// computed once, at compile time, every step is one multiplication and one
// reduction that does not wait for the step before it: the same numbers as
// the step-by-step loop of Go's seedrand, several times faster.
constexpr int kSeedWarmup = 20;
constexpr int kSeedSteps = kSeedWarmup + 3 * 607;

constexpr std::array<std::uint32_t, kSeedSteps + 1> SeedPowers() {
  std::array<std::uint32_t, kSeedSteps + 1> powers{};
  std::uint64_t p = 1;
  for (int k = 0; k <= kSeedSteps; ++k) {
    powers[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(p);
    p = p * 48271 % static_cast<std::uint64_t>(kInt32Max);
  }
  return powers;
}
constexpr std::array<std::uint32_t, kSeedSteps + 1> kSeedPowers = SeedPowers();

// x0 * 48271^k mod (2^31 - 1). REQUIRES: 0 < x0 < 2^31 - 1.
inline std::uint32_t SeedStep(std::uint64_t x0, int k) {
  constexpr auto m = static_cast<std::uint64_t>(kInt32Max);
  const std::uint64_t prod = x0 * kSeedPowers[static_cast<std::size_t>(k)];  // below 2^62
  // 2^31 = 1 mod m, so the high bits fold onto the low ones; the sum stays
  // below 2m and is never m itself (no step of the stream is 0).
  std::uint64_t r = (prod & m) + (prod >> 31);
  r -= r >= m ? m : 0;
  return static_cast<std::uint32_t>(r);
}

// A non-positive bound is a bug in the caller, not a condition to recover from.
void RequirePositive(const char* method, std::int64_t n) {
  if (n <= 0) {
    std::fprintf(stderr, "base::Rand::%s: invalid bound %lld (must be > 0)\n", method,
                 static_cast<long long>(n));
    std::abort();
  }
}

}  // namespace

Rand::Rand(std::int64_t seed) { Seed(seed); }

void Rand::Seed(std::int64_t seed) {
  static_assert(std::size(kCooked) == kLen, "one cooked word per state slot");
  tap_ = 0;
  feed_ = kLen - kTap;

  seed %= kInt32Max;
  if (seed < 0) seed += kInt32Max;
  if (seed == 0) seed = kSeedZero;

  const auto x0 = static_cast<std::uint64_t>(seed);
  // The first 20 steps only warm the Lehmer stream up; slot i then takes the
  // three steps after them, spread over its 64 bits.
  for (int i = 0; i < kLen; ++i) {
    const int k = kSeedWarmup + 3 * i;
    std::uint64_t u = std::uint64_t{SeedStep(x0, k + 1)} << 40;
    u ^= std::uint64_t{SeedStep(x0, k + 2)} << 20;
    u ^= std::uint64_t{SeedStep(x0, k + 3)};
    u ^= static_cast<std::uint64_t>(kCooked[i]);
    vec_[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(u);
  }
}

std::int32_t Rand::Int31() { return static_cast<std::int32_t>(Int63() >> 32); }

// Go keeps the low bits of Int63 that fit a non-negative int; our int is 32
// bits wide, so this is what Go itself answers where int is 32 bits.
int Rand::Int() {
  return static_cast<int>(static_cast<std::uint32_t>(Int63()) & 0x7fffffffu);
}

std::int64_t Rand::Int63n(std::int64_t n) {
  RequirePositive("Int63n", n);
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  // Reject the top partial copy of [0, n) so that v % n is uniform.
  constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
  const auto max = static_cast<std::int64_t>(kTwo63 - 1 - kTwo63 % static_cast<std::uint64_t>(n));
  std::int64_t v = Int63();
  while (v > max) v = Int63();
  return v % n;
}

std::int32_t Rand::Int31n(std::int32_t n) {
  RequirePositive("Int31n", n);
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  constexpr std::uint32_t kTwo31 = std::uint32_t{1} << 31;
  const auto max = static_cast<std::int32_t>(kTwo31 - 1 - kTwo31 % static_cast<std::uint32_t>(n));
  std::int32_t v = Int31();
  while (v > max) v = Int31();
  return v % n;
}

// Go sends bounds above 2^31-1 to Int63n; an int here never exceeds it.
int Rand::Intn(int n) {
  RequirePositive("Intn", n);
  return Int31n(n);
}

double Rand::Float64() {
  // Int63 / 2^63 can round up to exactly 1.0; Go draws again in that case.
  for (;;) {
    const double f = static_cast<double>(Int63()) / 9223372036854775808.0;
    if (f != 1.0) return f;
  }
}

std::int32_t Rand::BoundedInt31Retry(std::uint32_t un, std::uint64_t prod) {
  auto low = static_cast<std::uint32_t>(prod);
  const std::uint32_t thresh = (0u - un) % un;
  while (low < thresh) {
    prod = std::uint64_t{Uint32()} * un;
    low = static_cast<std::uint32_t>(prod);
  }
  return static_cast<std::int32_t>(prod >> 32);
}

// Shuffle itself is in the header. Go draws indices above 2^31-2 with Int63n
// and the rest with the multiply-shift draw; with a 32-bit int only the
// second range occurs.
void Rand::InvalidShuffleLength(int n) {
  std::fprintf(stderr, "base::Rand::Shuffle: invalid length %d (must be >= 0)\n", n);
  std::abort();
}

}  // namespace base
