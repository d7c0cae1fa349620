// Formatting against Go's fmt: each row is a format, its values and the text
// Go prints for them.
#include "base/format.h"

#include <charconv>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <span>
#include <tuple>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/string_enum.h"
#include "base/unicode.h"

namespace base {
namespace {

struct Mode : StringEnum<Mode> {
  using StringEnum::StringEnum;
  // Only declared here because Mode is still incomplete inside its own class; the inline
  // definition after the class gives it the text that %s and %v print.
  static const Mode SyncAll;
};
inline const Mode Mode::SyncAll{"sync_all"};

enum class Kind { kWrite = 2, kAck = 15 };
// Every value but kWrite gets the text of kAck, so a third enumerator would need its own branch
// here.
std::string String(Kind k) { return k == Kind::kWrite ? "Write" : "Event(15)"; }

struct Write {
  std::uint64_t LSN;
  std::uint64_t Block;
  std::string Note;
};
// The order of the name and value pairs is the order of printing: %v gives the values alone, "{7 9
// x y}", and %+v puts each name before its value.
FieldList FormatFields(const Write& w) { return Fields("LSN", w.LSN, "Block", w.Block, "Note", w.Note); }

struct Outer {
  Write W;
  bool Ok;
};
FieldList FormatFields(const Outer& o) { return Fields("W", o.W, "Ok", o.Ok); }

TEST(Sprintf, Verbs) {
  const Write w{7, 9, "x y"};
  const std::vector<std::uint64_t> lsns{1, 2, 3};
  const std::map<std::uint64_t, std::uint64_t> blocks{{9, 3}, {7, 2}};
  // Given out of order in a container that has no order of its own, so "map[a:1 b:2 c:3]" shows
  // that the formatter sorts the keys; blocks, a std::map, is sorted already.
  const std::unordered_map<std::string, int> counts{{"b", 2}, {"a", 1}, {"c", 3}};
  const std::vector<std::string> names{"p", "r1"};
  struct Row {
    std::string got;
    std::string want;
  };
  // The Sprintf calls run while this array is initialized, before the loop below compares a single
  // row.
  const Row rows[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%s=%d", "lsn", 42), "lsn=42"},
      {Sprintf("%d %d", -5, std::uint64_t{18446744073709551615u}), "-5 18446744073709551615"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v", w), "{7 9 x y}"},
      {Sprintf("%+v", w), "{LSN:7 Block:9 Note:x y}"},
      {Sprintf("%+v", Outer{w, true}), "{W:{LSN:7 Block:9 Note:x y} Ok:true}"},
      {Sprintf("%v", lsns), "[1 2 3]"},
      {Sprintf("%v", names), "[p r1]"},
      {Sprintf("%q", names), "[\"p\" \"r1\"]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", blocks), "map[7:2 9:3]"},
      {Sprintf("%v", std::map<int, int>{}), "map[]"},
      {Sprintf("%v", counts), "map[a:1 b:2 c:3]"},
      {Sprintf("%s %v %q", Mode::SyncAll, Mode::SyncAll, Mode::SyncAll), "sync_all sync_all \"sync_all\""},
      {Sprintf("%s %d", Kind::kWrite, Kind::kWrite), "Write 2"},
      {Sprintf("%v", Kind::kAck), "Event(15)"},
      {Sprintf("%v|%s", Error::New("boom"), Error::New("bang")), "boom|bang"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%q", "a\"b\\c"), "\"a\\\"b\\\\c\""},
      {Sprintf("%q", std::string("tab\there\nnul\x01\x7f")), "\"tab\\there\\nnul\\x01\\x7f\""},
      {Sprintf("%q", std::string("bad\xff byte")), "\"bad\\xff byte\""},
      {Sprintf("%q", "h\xc3\xa9llo"), "\"h\xc3\xa9llo\""},
      {Sprintf("%q", ""), "\"\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%.2f %v %v %v", 3.14159, 0.5, 1e6, 123456.0), "3.14 0.5 1e+06 123456"},
      {Sprintf("%v %v", 1234567.0, 0.0001), "1.234567e+06 0.0001"},
      {Sprintf("%6.2f|%-8s|%8s", 2.5, "ab", "ab"), "  2.50|ab      |      ab"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      // Go's inline reports of mismatched verbs and argument counts.
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", std::uint64_t{5}), "%!s(uint64=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      // %w outside Errorf: Go shows the error's record.
      {Sprintf("%w", Error::New("e")), "%!w(*errors.errorString=&{e})"},
      {Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // A row keeps only its result, not its format, so the zero-based index in the trace is what
    // leads back to it.
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].got, rows[i].want);
  }
}

// ---- The table of Go's outputs (testdata/format_cases.txt) ----

// The Go types of the generator (base/testdata/gen_format_cases.go), in a
// namespace named like its package so that type names read the same.
namespace main {

struct W {
  std::uint64_t A;
  std::string B;
};
FieldList FormatFields(const W& w) { return Fields("A", w.A, "B", w.B); }

// With a fixed underlying type any int is a valid Kind even without enumerators, so a "k" token
// may carry any number; 5 prints as "Kind(5)".
enum class Kind : int {};
std::string String(Kind k) {
  return static_cast<int>(k) == 2 ? "Write" : "Kind(" + std::to_string(static_cast<int>(k)) + ")";
}

struct Mode : StringEnum<Mode> {
  using StringEnum::StringEnum;
};

}  // namespace main

// Reads a string that Go's strconv.Quote wrote.
std::string Unquote(std::string_view quoted) {
  EXPECT_GE(quoted.size(), 2u);
  // Takes off the outer quotes by position, without looking at the two bytes it drops.
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  const auto hex = [&](std::size_t at, int count) {
    std::uint32_t v = 0;
    std::from_chars(s.data() + at, s.data() + at + count, v, 16);
    return v;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the letter after the backslash; the loop's own ++i then leaves it. For \x7f at 0,
    // i becomes 1, the digits are read from 2 and 3, i += 2 makes it 3, and the loop goes on at 4.
    const char c = s[++i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(hex(i + 1, 2)), i += 2; break;
      case 'u': AppendRune(out, hex(i + 1, 4)), i += 4; break;
      case 'U': AppendRune(out, hex(i + 1, 8)), i += 8; break;
      // An escaped quote or backslash stands for itself.
      default: out += c; break;
    }
  }
  return out;
}

template <typename I>
I ParseInt(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  // from_chars takes no "0x" in base 16, so the prefix is cut off here, after the sign: "-0x10"
  // gives -16.
  if (text.starts_with("0x")) text.remove_prefix(2), base = 16;
  std::uint64_t magnitude = 0;
  std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Negating in unsigned arithmetic keeps the lowest value exact: for "-9223372036854775808" the
  // magnitude is 2^63, ~magnitude + 1 is 2^63 again, and the cast makes it the minimum of int64_t.
  return static_cast<I>(negative ? ~magnitude + 1 : magnitude);
}

template <typename F>
F ParseFloat(std::string_view text) {
  // from_chars refuses a leading '+', which Go writes in "+Inf"; the "Inf" and "NaN" that remain
  // it reads in any letter case.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  F v{};
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Gives one part more than there are separators, so empty text yields one empty part and "a,,b"
// yields "a", "" and "b". The parts are views into s and must not outlive its bytes.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(sep, start);
    // For the last part end is npos, and substr cuts the huge count down to what is left.
    parts.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Holds the values of one case where the Args can point at them.
class Values {
 public:
  // Adds the value that a generator token ("kind:payload") stands for.
  void Add(std::string_view token) {
    const std::size_t colon = token.find(':');
    const std::string_view kind = token.substr(0, colon);
    // A token without a colon, such as "nil", is all kind and has an empty payload.
    const std::string_view payload = colon == std::string_view::npos ? "" : token.substr(colon + 1);
    // The C++ type picked for each kind matters, not just the number, since the type's name shows
    // in Go's reports, as in "%!s(uint64=5)".
    if (kind == "i") return Keep(ParseInt<int>(payload));
    if (kind == "i8") return Keep(ParseInt<std::int8_t>(payload));
    if (kind == "i16") return Keep(ParseInt<std::int16_t>(payload));
    if (kind == "i64") return Keep(ParseInt<std::int64_t>(payload));
    if (kind == "u8") return Keep(ParseInt<std::uint8_t>(payload));
    if (kind == "u16") return Keep(ParseInt<std::uint16_t>(payload));
    if (kind == "u32") return Keep(ParseInt<std::uint32_t>(payload));
    if (kind == "u64") return Keep(ParseInt<std::uint64_t>(payload));
    if (kind == "r") return Keep(static_cast<char32_t>(ParseInt<std::int32_t>(payload)));
    if (kind == "f32") return Keep(ParseFloat<float>(payload));
    if (kind == "f64") return Keep(ParseFloat<double>(payload));
    if (kind == "b") return Keep(payload == "true");
    if (kind == "s") return Keep(Unquote(payload));
    if (kind == "e") return Keep(Error::New(Unquote(payload)));
    if (kind == "nil") return Keep(Error());
    if (kind == "bytes") {
      const std::string text = Unquote(payload);
      return Keep(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    if (kind == "vi") {
      std::vector<int> v;
      for (std::string_view f : Split(payload, ',')) {
        // Split yields one empty part for an empty payload; skipping it makes "vi:" the empty
        // list.
        if (!f.empty()) v.push_back(ParseInt<int>(f));
      }
      return Keep(std::move(v));
    }
    if (kind == "vs") {
      std::vector<std::string> v;
      // Empty parts are kept here, unlike in "vi", so "vs:" is a list of one empty string.
      for (std::string_view f : Split(payload, ',')) v.emplace_back(f);
      return Keep(std::move(v));
    }
    if (kind == "msi") {
      std::unordered_map<std::string, int> m;
      for (std::string_view kv : Split(payload, ',')) {
        const std::size_t eq = kv.find('=');
        m[std::string(kv.substr(0, eq))] = ParseInt<int>(kv.substr(eq + 1));
      }
      return Keep(std::move(m));
    }
    if (kind == "w") {
      // Only the first comma separates the fields, so B may hold commas itself: "w:7,a,b" gives A
      // = 7 and B = "a,b".
      const std::size_t comma = payload.find(',');
      return Keep(main::W{ParseInt<std::uint64_t>(payload.substr(0, comma)), std::string(payload.substr(comma + 1))});
    }
    if (kind == "k") return Keep(static_cast<main::Kind>(ParseInt<int>(payload)));
    if (kind == "mode") return Keep(main::Mode(payload));
    // Fails the test but adds no argument, and the case still runs with the arguments it has.
    ADD_FAILURE() << "unknown token " << token;
  }

  // Take the span after the last Add: a further one may reallocate args_ and leave the span
  // dangling.
  std::span<const Arg> args() const { return args_; }

 private:
  template <typename V>
  void Keep(V v) {
    // std::get by type compiles only if the tuple holds that deque exactly once. Kinds with the
    // same C++ type therefore share one, as "e" and "nil" do, and a kind with a new type needs a
    // new deque in stores_.
    auto& store = std::get<std::deque<V>>(stores_);
    // push_back on a deque never moves the elements already there, so earlier Args stay valid; a
    // vector would move them when it grows. The Arg must be made from the stored element, since v
    // ends with this call.
    store.push_back(std::move(v));
    args_.emplace_back(store.back());
  }

  std::tuple<std::deque<int>, std::deque<std::int8_t>, std::deque<std::int16_t>, std::deque<std::int64_t>,
             std::deque<std::uint8_t>, std::deque<std::uint16_t>, std::deque<std::uint32_t>,
             std::deque<std::uint64_t>, std::deque<char32_t>, std::deque<float>, std::deque<double>,
             std::deque<bool>, std::deque<std::string>, std::deque<Error>, std::deque<std::vector<std::uint8_t>>,
             std::deque<std::vector<int>>, std::deque<std::vector<std::string>>,
             std::deque<std::unordered_map<std::string, int>>, std::deque<main::W>, std::deque<main::Kind>,
             std::deque<main::Mode>>
      stores_;
  // Holds the order of the tokens, which the deques, split by type, do not.
  std::vector<Arg> args_;
};

// Every line of the table: format, Go's output, argument tokens.
TEST(Sprintf, MatchesGoTable) {
  std::ifstream file(BASE_TESTDATA_DIR "/format_cases.txt", std::ios::binary);
  ASSERT_TRUE(file) << "missing " BASE_TESTDATA_DIR "/format_cases.txt";
  int cases = 0;
  int failures = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at raw tabs is sound for quoted strings because strconv.Quote writes a tab inside
    // them as \t.
    const std::vector<std::string_view> fields = Split(line, '\t');
    ASSERT_GE(fields.size(), 2u) << line;
    Values values;
    // Fields 0 and 1 are the format and Go's output; the tokens start at 2, and a row may have
    // none.
    for (std::size_t k = 2; k < fields.size(); ++k) values.Add(fields[k]);
    const std::string format = Unquote(fields[0]);
    const std::string want = Unquote(fields[1]);
    const std::string got = FormatArgs(format, values.args());
    ++cases;
    // Each mismatch is counted, but only the first 40 are printed, so one broken verb does not
    // flood the log; the count is checked after the loop.
    if (got != want && ++failures <= 40) {
      ADD_FAILURE() << "Sprintf(" << fields[0] << ", " << line.substr(fields[0].size() + fields[1].size() + 2)
                    << ")\n  got  " << Quote(got) << "\n  want " << fields[1];
    }
  }
  EXPECT_EQ(failures, 0) << "of " << cases << " cases";
  // Keeps an empty or cut-off table from passing with no mismatches.
  EXPECT_GT(cases, 1000);
}

// What the Go table cannot hold: outputs of megabytes, and the places where
// we print something other than Go on purpose (Go would print an address).
TEST(Sprintf, WidthLimitsAndDepartures) {
  // A width of up to 10^6 plus one more digit is honoured, as in Go; a number
  // past that ends the format.
  EXPECT_EQ(Sprintf("%10000000d", 1).size(), 10000000u);
  // The width of 1000001 and the '|' make 1000002 bytes.
  EXPECT_EQ(Sprintf("%-1000001s|", "x").size(), 1000002u);
  EXPECT_EQ(Sprintf("%*d", 1000000, 1).size(), 1000000u);
  // 1e308 has 309 digits before the point; the point and 10^6 decimals follow.
  EXPECT_EQ(Sprintf("%.1000000f", 1e308).size(), 309u + 1 + 1000000);
  // The format ends within the number, so no verb takes the 1 and it is reported as extra.
  EXPECT_EQ(Sprintf("%100000000d", 1), "%!(NOVERB)%!(EXTRA int=1)");
  // %p never prints an address: a run's output depends only on its seed.
  EXPECT_EQ(Sprintf("%p", std::vector<int>{1, 2}), "%!p([]int=[1 2])");
  EXPECT_EQ(Sprintf("%p", std::map<std::string, int>{{"a", 1}}), "%!p(map[string]int=map[a:1])");
  // An error under a verb that does not take one shows only its message
  // (Go adds the address of a wrapped cause).
  const Error wrapped = Errorf("outer: %w", Error::New("inner"));
  EXPECT_EQ(Sprintf("%d", wrapped), "&{%!d(string=outer: inner)}");
  // The type name depends on how many errors were wrapped: one for the first, two for the second.
  EXPECT_EQ(Sprintf("%T %T", wrapped, Errorf("%w %w", wrapped, wrapped)), "*fmt.wrapError *fmt.wrapErrors");
}

// Nil errors inside records and lists print "<nil>" under any verb, as Go's
// nil interfaces do; at the top level only %v prints it.
struct Step {
  std::uint64_t LSN;
  Error Err;
};
FieldList FormatFields(const Step& s) { return Fields("LSN", s.LSN, "Err", s.Err); }

TEST(Sprintf, NilErrorsInsideValues) {
  const Step step{3, Error()};
  // Under %5s the width applies inside the bad-verb report of LSN, while the nil error prints
  // without padding.
  EXPECT_EQ(Sprintf("%v|%d|%5s|", step, step, step), "{3 <nil>}|{3 <nil>}|{%!s(uint64=    3) <nil>}|");
  EXPECT_EQ(Sprintf("%#v", step), "base.Step{LSN:0x3, Err:error(nil)}");
  EXPECT_EQ(Sprintf("%v|%d", std::vector<Error>{Error(), Error::New("x")}, std::vector<Error>{Error()}),
            "[<nil> x]|[<nil>]");
}

TEST(Unicode, PrintableRunesAreGoCategories) {
  struct Row {
    char32_t rune;
    bool printable;
  };
  // The plain space is the one blank that counts as printable; NBSP, U+2028 and U+3000 do not. The
  // combining mark U+0301 does, while the unassigned U+0378, the surrogate U+D800 and the
  // private-use U+E000 do not.
  const Row rows[] = {
      {U' ', true},       {U'a', true},      {U'~', true},      {0x7F, false},      {0xA0, false},  // NBSP is Zs
      {0xAD, false},      {0xE9, true},      {0x301, true},     {0x378, false},     {0x200B, false},
      {0x2028, false},    {0x3000, false},   {0x4E16, true},    {0xD800, false},    {0xE000, false},
      {0xFEFF, false},    {0xFFFD, true},    {0x1F600, true},   {0xE0001, false},   {0x10FFFF, false},
      {0x1FAE8, true},  // assigned in Unicode 15.0: printable in current Go, escaped by Go 1.19
  };
  for (const Row& row : rows) {
    // The cast makes the trace show the code point as a number; streams do not print a char32_t.
    SCOPED_TRACE(static_cast<std::uint32_t>(row.rune));
    EXPECT_EQ(IsPrint(row.rune), row.printable);
  }
}

TEST(Unicode, InvalidSequencesDecodeAsOneByte) {
  // One row for each way to be invalid: a byte UTF-8 never uses, an overlong NUL, the surrogate
  // U+D800, U+110000 just past the last rune, a sequence cut short, and a lone continuation byte.
  const std::string_view rows[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
  for (std::string_view row : rows) {
    SCOPED_TRACE(Quote(row));
    const DecodedRune d = DecodeRune(row);
    EXPECT_EQ(d.rune, kRuneError);
    EXPECT_EQ(d.size, 1u);
    // Since each bad byte is consumed alone, the count equals the length: "\xe2\x82" is two runes,
    // not one.
    EXPECT_EQ(RuneCount(row), row.size());
  }
  EXPECT_EQ(DecodeRune("\xe2\x98\xba").rune, U'\u263a');
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
}

TEST(Errorf, WrapsCauseFoundAtAnyDepth) {
  const Error root = Error::New("fsmv2: invalid event Disconnect in state Lagging");
  const Error step = Errorf("scenario step %q: %w", "reconnect", root);
  const Error outer = Errorf("run: %w", step);
  EXPECT_EQ(step.Message(), "scenario step \"reconnect\": fsmv2: invalid event Disconnect in state Lagging");
  EXPECT_EQ(outer.Message(), "run: " + step.Message());
  EXPECT_TRUE(outer.Is(root));
  EXPECT_TRUE(outer.Is(step));
  // Cause takes off a single layer, whereas Is above finds root two layers down.
  EXPECT_TRUE(outer.Cause().Is(step));
  EXPECT_EQ(outer.Cause().Cause().Message(), root.Message());
  // Same text, different origin: not the same error.
  EXPECT_FALSE(outer.Is(Error::New(root.Message())));
  // %v formats the cause's text without keeping it.
  const Error flat = Errorf("flat: %v", root);
  EXPECT_EQ(flat.Message(), "flat: " + root.Message());
  EXPECT_FALSE(flat.Is(root));
  EXPECT_FALSE(flat.Cause());
}

TEST(Errorf, NilAndMultipleCauses) {
  const Error a = Error::New("a");
  const Error b = Error::New("b");
  const Error both = Errorf("%w and %w", a, b);
  EXPECT_EQ(both.Message(), "a and b");
  EXPECT_TRUE(both.Is(a));
  EXPECT_TRUE(both.Is(b));
  // Both causes are kept, whereas the cases below, whose %w gets no error to wrap, keep none.
  EXPECT_EQ(both.Causes().size(), 2u);
  // A nil error is no error to wrap: Go prints its bad-verb form.
  const Error not_error = Errorf("x: %w", 5);
  EXPECT_EQ(not_error.Message(), "x: %!w(int=5)");
  EXPECT_FALSE(not_error.Cause());
  const Error with_nil = Errorf("x: %w", Error());
  // A nil error has no type to name, so the report lacks the "int=" part seen above.
  EXPECT_EQ(with_nil.Message(), "x: %!w(<nil>)");
  EXPECT_FALSE(with_nil.Cause());
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Message(), "<nil>");
}

TEST(JoinValues, BlankSeparated) {
  // Arg refers to its value, so the values must outlive the list.
  const int three = 3;
  const bool yes = true;
  const Error e = Error::New("e");
  // The literal lives for the whole program, so it alone needs no named variable.
  const Arg list[] = {Arg("stale"), Arg(three), Arg(yes), Arg(e)};
  EXPECT_EQ(JoinValues(list), "stale 3 true e");
}

TEST(EscapeControlBytes, KeepsTextAndLinesEscapesTheRest) {
  // Newline and tab stay as they are, but a carriage return is escaped, to \x0d. The row with a
  // NUL passes its length of 8, as the string would otherwise end at "cut".
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text, \"quoted\" and UTF-8 \xc3\xa9", "plain text, \"quoted\" and UTF-8 \xc3\xa9"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {std::string("cut\0here", 8), "cut\\x00here"},
      {"\x1b[2Jclear \r back \x7f del \x01", "\\x1b[2Jclear \\x0d back \\x7f del \\x01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlBytes(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace base
