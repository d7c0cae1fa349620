/*
 * Converts between UTF-8 bytes and runes and tells which runes are printable. Decoding takes the
 * length from the lead byte, gathers six bits from each continuation byte and only then judges the
 * value; RuneCount advances by the sizes this returns. Decoding and encoding share ValidRune, so
 * they refuse the same values.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace base {
namespace {

struct RuneRun {
  char32_t lo;
  char32_t hi;
};

// Inclusive runs of printable runes, ascending and disjoint.
constexpr RuneRun kPrintable[] = {
#include "base/printable_table.inc"
};

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t r = 0;
  // Smallest value that needs this length. The bytes C0 80 decode to 0, below 0x80, and are
  // refused as overlong.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0Fu, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07u, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // Since i is below s.size() here, the subtraction cannot wrap.
  if (s.size() - i < len) return {kRuneError, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + k);
    // Consumes only the lead byte, so a good character right after a broken sequence is still
    // decoded.
    if ((cc & 0xC0) != 0x80) return {kRuneError, 1};
    // For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (cc & 0x3Fu);
  }
  if (r < min || !ValidRune(r)) return {kRuneError, 1};
  return {r, len};
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The first run whose upper end is at or above r is the only one that can hold it.
  const RuneRun* run = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                        [](const RuneRun& run, char32_t x) { return run.hi < x; });
  // A rune in a gap between runs finds the next run, whose lo is above it.
  return run != std::end(kPrintable) && run->lo <= r;
}

}  // namespace base
