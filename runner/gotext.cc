// Go's UTF-8 decoding and rune escapes; see gotext.h.
#include "runner/gotext.h"

#include <algorithm>
#include <iterator>

namespace runner::internal {

DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  s.remove_prefix(i);
  if (s.empty()) return {kRuneError, 0};
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // Length and the range of the second byte, from the first byte: the
  // narrowed ranges exclude overlong forms, surrogates and > U+10FFFF.
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) size = 2, r = b0 & 0x1Fu;
  else if (b0 == 0xE0) size = 3, lo = 0xA0, r = 0;
  else if (b0 == 0xED) size = 3, hi = 0x9F, r = 0x0D;
  else if (b0 >= 0xE1 && b0 <= 0xEF) size = 3, r = b0 & 0x0Fu;
  else if (b0 == 0xF0) size = 4, lo = 0x90, r = 0;
  else if (b0 >= 0xF1 && b0 <= 0xF3) size = 4, r = b0 & 0x07u;
  else if (b0 == 0xF4) size = 4, hi = 0x8F, r = 4;
  else return {kRuneError, 1};
  if (s.size() < size) return {kRuneError, 1};
  for (std::size_t j = 1; j < size; ++j) {
    const unsigned char b = byte(j);
    if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3Fu);
  }
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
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

namespace {

struct Range {
  char32_t lo, hi;
};

// Runes above Latin-1 that strconv.IsPrint rejects: separators other than
// the ASCII space, format characters, surrogates, private use and
// noncharacters, and the unassigned tail of the code space.
// INTERIM: exact up to U+00FF; above it, code points left unassigned inside
// the assigned blocks count as printable. The formatter's tables generated
// from Unicode data replace this once they are in base/.
constexpr Range kNotPrint[] = {
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x100) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  if (r > kMaxRune) return false;
  auto it = std::upper_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                             [](char32_t x, const Range& range) { return x < range.lo; });
  return it == std::begin(kNotPrint) || r > std::prev(it)->hi;
}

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
    if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    out = r < 0x10000 ? "\\u" : "\\U";
    digits = r < 0x10000 ? 4 : 8;
  }
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  return out;
}

}  // namespace runner::internal
