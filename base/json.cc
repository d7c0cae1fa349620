#include "base/json.h"

#include "base/unicode.h"

namespace base {
namespace {

// The two-character escapes Go's encoding/json writes; the page variant
// keeps only the first five, so that its data holds no escape a reader of
// the page might not expect.
struct ShortEscape {
  char c;
  std::string_view text;
};
constexpr ShortEscape kShortEscapes[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
                                         {'\t', "\\t"}, {'\b', "\\b"},  {'\f', "\\f"}};
constexpr std::size_t kPageShortEscapes = 5;

void appendEscape(std::string& out, char32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// One ASCII byte as the literal holds it.
void appendAscii(std::string& out, unsigned char c, bool page) {
  const std::size_t shorts = page ? kPageShortEscapes : std::size(kShortEscapes);
  for (std::size_t k = 0; k < shorts; ++k) {
    if (kShortEscapes[k].c == static_cast<char>(c)) {
      out += kShortEscapes[k].text;
      return;
    }
  }
  const bool markup = c == '<' || c == '>' || c == '&';
  if (c < 0x20 || markup || (page && c == 0x7F)) {
    appendEscape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  const bool page = escaping == JsonEscaping::kPage;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAscii(out, c, page);
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      appendEscape(out, kRuneError);
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line terminators to older script parsers, even inside a string.
      appendEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

}  // namespace base
