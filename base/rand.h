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
#include <cstdint>

namespace base {

class Rand {
 public:
  explicit Rand(std::int64_t seed);

  // Re-seeds the source exactly as Go's Source.Seed does.
  void Seed(std::int64_t seed);

  std::int64_t Int63();    // in [0, 2^63)
  std::uint32_t Uint32();  // the top 32 bits of an Int63 draw
  std::uint64_t Uint64();  // one raw 64-bit source value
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

  std::int32_t BoundedInt31(std::int32_t n);  // Go's unexported int31n (Lemire)
  [[noreturn]] static void InvalidShuffleLength(int n);

  std::array<std::int64_t, kLen> vec_{};
  int tap_ = 0;
  int feed_ = 0;
};

}  // namespace base

#endif  // BASE_RAND_H_
