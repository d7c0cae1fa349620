// The shared JSON string escaper: Go's bytes for the event stream, the page
// variant for embedded data, and the safety both promise for any input.
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace base {
namespace {

std::string Lit(std::string_view s, JsonEscaping e) {
  std::string out;
  AppendJsonString(out, s, e);
  return out;
}

TEST(Json, EscapesAsGoAndAsThePageWants) {
  struct Row {
    std::string name;
    std::string in;
    std::string go;    // what Go's encoding/json writes
    std::string page;  // for a page's embedded data
  };
  const Row rows[] = {
      {"plain", "abc", "\"abc\"", "\"abc\""},
      {"quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
      {"backspace and form feed", "\b\f", "\"\\b\\f\"", "\"\\u0008\\u000c\""},
      {"other controls", std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\"", "\"\\u0001\\u001f\\u0000\""},
      {"delete", "\x7f", "\"\x7f\"", "\"\\u007f\""},
      {"markup", "</script><!--&", "\"\\u003c/script\\u003e\\u003c!--\\u0026\"",
       "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", "\"\\u2028\\u2029\""},
      {"valid multibyte", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a literal U+FFFD stays", "\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
      {"invalid bytes", "a\xff\xc0\x80z", "\"a\\ufffd\\ufffd\\ufffdz\"", "\"a\\ufffd\\ufffd\\ufffdz\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\\ufffd\""},
      {"truncated sequence", "\xe2\x82", "\"\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Lit(row.in, JsonEscaping::kGo), row.go);
    EXPECT_EQ(Lit(row.in, JsonEscaping::kPage), row.page);
  }
}

// Every one- and two-byte input: the literal is valid UTF-8 and holds no
// character that could end a script element or a line of script.
TEST(Json, AnyBytesGiveASafeLiteral) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      for (JsonEscaping e : {JsonEscaping::kGo, JsonEscaping::kPage}) {
        const std::string lit = Lit(in, e);
        for (std::size_t i = 0; i < lit.size();) {
          const DecodedRune d = DecodeRune(lit, i);
          ASSERT_FALSE(d.rune == kRuneError && d.size == 1) << "invalid UTF-8 for " << a << "," << b;
          ASSERT_TRUE(d.rune >= 0x20 && d.rune != '<' && d.rune != '>' && d.rune != '&' && d.rune != 0x2028 &&
                      d.rune != 0x2029)
              << "unsafe rune " << static_cast<unsigned>(d.rune) << " for " << a << "," << b;
          i += d.size;
        }
      }
    }
  }
}

}  // namespace
}  // namespace base
