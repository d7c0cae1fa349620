#include "runview/json.h"

#include <cstdio>

namespace runview::internal {
namespace {

void appendEscape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// The length of the UTF-8 sequence at s[i], or 0 when the bytes there are not
// a well-formed one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '<':
        case '>':
        case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      appendEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void JsonWriter::separate() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JsonWriter::key(std::string_view k) {
  separate();
  AppendJsonString(out_, k);
  out_ += ':';
}

void JsonWriter::BeginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::BeginObject(std::string_view k) {
  key(k);
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::BeginArray(std::string_view k) {
  key(k);
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Value(std::string_view s) {
  separate();
  AppendJsonString(out_, s);
}

void JsonWriter::Value(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
}

void JsonWriter::Member(std::string_view k, std::string_view s) {
  key(k);
  AppendJsonString(out_, s);
}

void JsonWriter::Member(std::string_view k, std::int64_t n) {
  key(k);
  out_ += std::to_string(n);
}

void JsonWriter::Member(std::string_view k, std::uint64_t n) {
  key(k);
  // A script reads numbers as doubles, exact only up to 2^53 - 1; larger ones
  // go as text so the page shows them digit for digit.
  constexpr std::uint64_t kMaxExact = (std::uint64_t{1} << 53) - 1;
  if (n > kMaxExact) {
    AppendJsonString(out_, std::to_string(n));
  } else {
    out_ += std::to_string(n);
  }
}

void JsonWriter::Member(std::string_view k, bool b) {
  key(k);
  out_ += b ? "true" : "false";
}

}  // namespace runview::internal
