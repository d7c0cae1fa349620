// Formatting against Go's fmt: each row is a format, its values and the text
// Go prints for them.
#include "base/format.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/string_enum.h"

namespace base {
namespace {

struct Mode : StringEnum<Mode> {
  using StringEnum::StringEnum;
  static const Mode SyncAll;
};
inline const Mode Mode::SyncAll{"sync_all"};

enum class Kind { kWrite = 2, kAck = 15 };
std::string String(Kind k) { return k == Kind::kWrite ? "Write" : "Event(15)"; }

struct Write {
  std::uint64_t LSN;
  std::uint64_t Block;
  std::string Note;
};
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
  const std::unordered_map<std::string, int> counts{{"b", 2}, {"a", 1}, {"c", 3}};
  const std::vector<std::string> names{"p", "r1"};
  struct Row {
    std::string got;
    std::string want;
  };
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
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%w", Error::New("e")), "%!w(e)"},
      {Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].got, rows[i].want);
  }
}

TEST(Errorf, WrapsCauseFoundAtAnyDepth) {
  const Error root = Error::New("fsmv2: invalid event Disconnect in state Lagging");
  const Error step = Errorf("scenario step %q: %w", "reconnect", root);
  const Error outer = Errorf("run: %w", step);
  EXPECT_EQ(step.Message(), "scenario step \"reconnect\": fsmv2: invalid event Disconnect in state Lagging");
  EXPECT_EQ(outer.Message(), "run: " + step.Message());
  EXPECT_TRUE(outer.Is(root));
  EXPECT_TRUE(outer.Is(step));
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
  EXPECT_EQ(both.Causes().size(), 2u);
  const Error with_nil = Errorf("x: %w", Error());
  EXPECT_EQ(with_nil.Message(), "x: <nil>");
  EXPECT_FALSE(with_nil.Cause());
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Message(), "<nil>");
}

TEST(JoinValues, BlankSeparated) {
  // Arg refers to its value, so the values must outlive the list.
  const int three = 3;
  const bool yes = true;
  const Error e = Error::New("e");
  const Arg list[] = {Arg("stale"), Arg(three), Arg(yes), Arg(e)};
  EXPECT_EQ(JoinValues(list), "stale 3 true e");
}

}  // namespace
}  // namespace base
