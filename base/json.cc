#include "base/json.h"

#include "base/unicode.h"

namespace base {
namespace {

void appendEscape(std::string& out, char32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  const bool page = escaping == JsonEscaping::kPage;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          if (page) appendEscape(out, c);
          else out += "\\b";
          break;
        case '\f':
          if (page) appendEscape(out, c);
          else out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&' || (page && c == 0x7F)) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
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
