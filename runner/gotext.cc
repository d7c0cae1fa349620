// Go's rune escapes; see gotext.h.
#include "runner/gotext.h"

namespace runner::internal {

std::string EscapeRune(char32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (r) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: break;
  }
  std::string out;
  int digits = 0;
  if (r < ' ' || r == 0x7F) {
    out = "\\x";
    digits = 2;
  } else {
    // Must precede the width choice: a surrogate or too-large value is then sized and printed as
    // kRuneError.
    if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    out = r < 0x10000 ? "\\u" : "\\U";
    digits = r < 0x10000 ? 4 : 8;
  }
  // Highest nibble first, keeping leading zeros: four digits start at shift 12, so 0x7FF gives
  // 07ff.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  return out;
}

}  // namespace runner::internal
