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
constexpr std::uint64_t kMask63 = (std::uint64_t{1} << 63) - 1;
constexpr std::int32_t kSeedZero = 89482311;  // stands in for a seed that is 0 mod 2^31-1

// One step of the Lehmer generator x = 48271 * x mod (2^31 - 1), computed by
// Schrage's method so that no intermediate leaves 32 bits.
std::int32_t SeedRand(std::int32_t x) {
  constexpr std::int32_t kA = 48271;
  constexpr std::int32_t kQ = 44488;  // 2^31-1 / kA
  constexpr std::int32_t kR = 3399;   // 2^31-1 % kA
  const std::int32_t hi = x / kQ;
  const std::int32_t lo = x % kQ;
  x = kA * lo - kR * hi;
  if (x < 0) x += kInt32Max;
  return x;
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

  auto x = static_cast<std::int32_t>(seed);
  // The first 20 steps only warm the Lehmer stream up; each slot then takes
  // three further steps spread over its 64 bits.
  for (int i = -20; i < kLen; ++i) {
    x = SeedRand(x);
    if (i < 0) continue;
    std::uint64_t u = static_cast<std::uint64_t>(x) << 40;
    x = SeedRand(x);
    u ^= static_cast<std::uint64_t>(x) << 20;
    x = SeedRand(x);
    u ^= static_cast<std::uint64_t>(x);
    u ^= static_cast<std::uint64_t>(kCooked[i]);
    vec_[i] = static_cast<std::int64_t>(u);
  }
}

std::uint64_t Rand::Uint64() {
  if (--tap_ < 0) tap_ += kLen;
  if (--feed_ < 0) feed_ += kLen;
  const std::uint64_t x =
      static_cast<std::uint64_t>(vec_[feed_]) + static_cast<std::uint64_t>(vec_[tap_]);
  vec_[feed_] = static_cast<std::int64_t>(x);
  return x;
}

std::int64_t Rand::Int63() { return static_cast<std::int64_t>(Uint64() & kMask63); }

std::uint32_t Rand::Uint32() { return static_cast<std::uint32_t>(Int63() >> 31); }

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

// Lemire's multiply-shift: the high half of v*n, rejecting the low products
// that would bias it. REQUIRES: n > 0 (Shuffle passes i+1 >= 2).
std::int32_t Rand::BoundedInt31(std::int32_t n) {
  const auto un = static_cast<std::uint32_t>(n);
  std::uint64_t prod = std::uint64_t{Uint32()} * un;
  auto low = static_cast<std::uint32_t>(prod);
  if (low < un) {
    const std::uint32_t thresh = (0u - un) % un;
    while (low < thresh) {
      prod = std::uint64_t{Uint32()} * un;
      low = static_cast<std::uint32_t>(prod);
    }
  }
  return static_cast<std::int32_t>(prod >> 32);
}

void Rand::Shuffle(int n, const std::function<void(int, int)>& swap) {
  if (n < 0) {
    std::fprintf(stderr, "base::Rand::Shuffle: invalid length %d (must be >= 0)\n", n);
    std::abort();
  }
  // Go draws indices above 2^31-2 with Int63n and the rest with the
  // multiply-shift draw; with a 32-bit int only the second range occurs.
  for (int i = n - 1; i > 0; --i) {
    swap(i, static_cast<int>(BoundedInt31(i + 1)));
  }
}

}  // namespace base
