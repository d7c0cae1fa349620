// The toolkit's one seeded generator: Go's math/rand (v1), reproduced draw for
// draw, so that a seed means the same walk here as in any tool that speaks
// Go's terms ("a 63-bit draw" is Int63n, "an integer draw" is Intn).
//
// Invariants:
//   (1) Rand(seed) yields exactly the values of rand.New(rand.NewSource(seed)).
//   (2) Every method consumes as many source values as Go's does, including
//       bounded draws with a bound of 1 (they still draw once) and the
//       rejection loops of Int63n, Int31n and Shuffle.
//
// Not thread-safe: one generator per run. Deterministic on every platform:
// only fixed-width integer arithmetic is used.
#ifndef BASE_RAND_H_
#define BASE_RAND_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace base {

class Rand {
 public:
  explicit Rand(std::int64_t seed);

  // Re-seeds the source exactly as Go's Source.Seed does.
  void Seed(std::int64_t seed);

  // The source and its narrow slices are inline: a shuffle among thousands of
  // tied events makes thousands of these draws in a row, and a call per draw
  // would cost as much as the draw.
  std::int64_t Int63() { return static_cast<std::int64_t>(Uint64() & kMask63); }  // in [0, 2^63)
  std::uint32_t Uint32() { return static_cast<std::uint32_t>(Int63() >> 31); }   // the top 32 bits of an Int63 draw
  // One raw 64-bit source value: the lagged-Fibonacci step, wrapping as Go's
  // int64 sum does.
  std::uint64_t Uint64() {
    if (--tap_ < 0) tap_ += kLen;
    if (--feed_ < 0) feed_ += kLen;
    const std::uint64_t x = static_cast<std::uint64_t>(vec_[static_cast<std::size_t>(feed_)]) +
                            static_cast<std::uint64_t>(vec_[static_cast<std::size_t>(tap_)]);
    vec_[static_cast<std::size_t>(feed_)] = static_cast<std::int64_t>(x);
    return x;
  }
  std::int32_t Int31();    // in [0, 2^31)
  int Int();               // a non-negative int

  // Uniform in [0, n). REQUIRES: n > 0 (a bug in the caller otherwise: aborts).
  std::int64_t Int63n(std::int64_t n);
  std::int32_t Int31n(std::int32_t n);
  int Intn(int n);

  // Uniform in [0.0, 1.0).
  double Float64();

  // Uniform permutation by Fisher-Yates from the top, calling swap(i, j).
  // Uses the multiply-shift bounded draw, as Go's Shuffle does. A template,
  // so that the swap of a hot loop is inlined. REQUIRES: n >= 0.
  template <typename Swap>
  void Shuffle(int n, Swap&& swap) {
    if (n < 0) InvalidShuffleLength(n);
    for (int i = n - 1; i > 0; --i) swap(i, static_cast<int>(BoundedInt31(i + 1)));
  }

 private:
  static constexpr int kLen = 607;
  static constexpr int kTap = 273;
  static constexpr std::uint64_t kMask63 = (std::uint64_t{1} << 63) - 1;

  // Go's unexported int31n: Lemire's multiply-shift, the high half of v*n,
  // rejecting the low products that would bias it. Inline for Shuffle; the
  // rejection, rare, is not. REQUIRES: n > 0 (Shuffle passes i+1 >= 2).
  std::int32_t BoundedInt31(std::int32_t n) {
    const auto un = static_cast<std::uint32_t>(n);
    const std::uint64_t prod = std::uint64_t{Uint32()} * un;
    if (static_cast<std::uint32_t>(prod) < un) [[unlikely]] return BoundedInt31Retry(un, prod);
    return static_cast<std::int32_t>(prod >> 32);
  }
  // The rest of BoundedInt31 once the first product's low half fell below n.
  std::int32_t BoundedInt31Retry(std::uint32_t un, std::uint64_t prod);
  [[noreturn]] static void InvalidShuffleLength(int n);

  std::array<std::int64_t, kLen> vec_{};
  int tap_ = 0;
  int feed_ = 0;
};

}  // namespace base

#endif  // BASE_RAND_H_
