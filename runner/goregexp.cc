// Go's regexp/syntax parser, rebuilt as a checker; see goregexp.h. The
// functions below follow the parser's own steps (parse stack, literal
// merging, alternation factoring, limit checks) because Go's height and size
// limits are properties of the tree those steps build.
#include "runner/goregexp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runner/gotext.h"

namespace runner::internal {
namespace {

using Rune = std::int32_t;  // signed, so that lo-1 of rune 0 is below every rune
// Named Unicode classes are given runes just above this value, so both negating functions stop
// their last range here.
constexpr Rune kMaxRuneValue = 0x10FFFF;

// Go's error reasons; the expression follows in backquotes.
constexpr std::string_view kErrInvalidCharRange = "invalid character class range";
constexpr std::string_view kErrInvalidEscape = "invalid escape sequence";
constexpr std::string_view kErrInvalidNamedCapture = "invalid named capture";
constexpr std::string_view kErrInvalidPerlOp = "invalid or unsupported Perl syntax";
constexpr std::string_view kErrInvalidRepeatOp = "invalid nested repetition operator";
constexpr std::string_view kErrInvalidRepeatSize = "invalid repeat count";
constexpr std::string_view kErrInvalidUTF8 = "invalid UTF-8";
constexpr std::string_view kErrMissingBracket = "missing closing ]";
constexpr std::string_view kErrMissingParen = "missing closing )";
constexpr std::string_view kErrMissingRepeatArgument = "missing argument to repetition operator";
constexpr std::string_view kErrTrailingBackslash = "trailing backslash at end of expression";
constexpr std::string_view kErrUnexpectedParen = "unexpected )";
constexpr std::string_view kErrNestingDepth = "expression nests too deeply";
constexpr std::string_view kErrLarge = "expression too large";

// Go's limits: tree height, compiled size in instructions (128 MB of
// 40-byte instructions) and runes held by the tree (128 MB of 4-byte runes).
constexpr int kMaxHeight = 1000;
// 134217728 / 40 rounds down to 3355443 instructions.
constexpr std::int64_t kMaxSize = (std::int64_t{128} << 20) / 40;
constexpr std::int64_t kMaxRunes = (std::int64_t{128} << 20) / 4;

// Parse flags (Go's syntax.Flags); Perl is what regexp.Compile uses.
enum : std::uint16_t {
  kFoldCase = 1 << 0,
  kClassNL = 1 << 2,
  kDotNL = 1 << 3,
  kOneLine = 1 << 4,
  kNonGreedy = 1 << 5,
  kPerlX = 1 << 6,
  kUnicodeGroups = 1 << 7,
  // Set on the kEndText node that $ produces, so that Equal tells $ apart from \z, which has the
  // same op.
  kWasDollar = 1 << 8,
  // kDotNL is left out, so a dot excludes the newline until (?s). kOneLine is in, so ^ and $ mean
  // the ends of the text until (?m) clears it.
  kPerl = kClassNL | kOneLine | kPerlX | kUnicodeGroups,
};

// Node kinds in Go's order, which the parser compares: a class outranks a
// literal, "any character" outranks a class.
enum class Op : std::uint8_t {
  kNoMatch = 1,
  kEmptyMatch,
  kLiteral,
  kCharClass,
  kAnyCharNotNL,
  kAnyChar,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,
  kStar,
  kPlus,
  kQuest,
  kRepeat,
  kConcat,
  kAlternate,
  // Everything below this value is a real node. The stack scans in Concat, Alternate and Repeat
  // rely on that and stop at the first op that is 128 or more.
  kLeftParen = 128,  // pseudo-ops: only ever on the parse stack
  kVerticalBar,
};

// One tree node. Children are plain pointers into the parser's arena, so a node owns nothing but
// its vectors. A kLeftParen node also stores the flags, index and name of its group, and
// ParseRightParen turns that same node into the kCapture.
struct Node {
  Op op = Op::kNoMatch;
  std::uint16_t flags = 0;
  std::vector<Node*> subs;
  std::vector<Rune> runes;  // a literal's runes, or a class as lo,hi pairs
  int min = 0, max = 0;     // repeat bounds; max -1 is unbounded
  int cap = 0;              // capture index; 0 for a non-capturing group
  // A view into the pattern text, so it is valid only as long as that text.
  std::string_view name;    // capture name
  int height = -1;          // memo of the height check (-1: none)
  std::int64_t size = -1;   // memo of the size check; kept across reuse, as Go's map is
};

// Both members are views: code names one of the constants above, and expr is usually the slice of
// the pattern at fault. ErrorText copies them into the final message.
struct Error {
  std::string_view code;
  std::string_view expr;
};

using Result = std::optional<Error>;  // nullopt: no error

// Both operands must be non-negative: the test runs before the sum, so signed overflow cannot
// happen, but INT64_MAX - b would itself overflow for a negative b.
std::int64_t SatAdd(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }
// Same precondition as SatAdd. Dividing first avoids the overflow, and the b != 0 test guards that
// division.
std::int64_t SatMul(std::int64_t a, std::int64_t b) { return b != 0 && a > INT64_MAX / b ? INT64_MAX : a * b; }

bool IsAlnum(Rune c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Returns -1 for anything but a hex digit. ParseEscape tests the sign, so it can read a rune first
// and judge it afterwards.
Rune Unhex(Rune c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Case-fold orbits that reach into Latin-1, in ascending order; see the
// header's limits.
constexpr std::array<std::array<Rune, 3>, 6> kOrbits = {{
    {0x4B, 0x6B, 0x212A},
    {0x53, 0x73, 0x17F},
    {0xB5, 0x39C, 0x3BC},
    {0xC5, 0xE5, 0x212B},
    {0xDF, 0x1E9E, -1},
    {0xFF, 0x178, -1},
}};

// Unicode's simple case folding: the next rune of r's orbit, wrapping.
Rune SimpleFold(Rune r) {
  // The table has to come before the plain letter rules, because K and S also match those and
  // would then skip their third member. K (0x4B) goes to k (0x6B), then to 0x212A, then back to
  // 0x4B.
  for (const auto& orbit : kOrbits) {
    // A -1 in the third slot marks an orbit of two.
    const int n = orbit[2] < 0 ? 2 : 3;
    for (int i = 0; i < n; ++i) {
      if (orbit[i] == r) {
        if (n == 2) return orbit[1 - i];
        // Orbits are listed in ascending order except the two-member ones.
        Rune next = -1;
        for (int j = 0; j < n; ++j) {
          if (orbit[j] > r && (next < 0 || orbit[j] < next)) next = orbit[j];
        }
        if (next >= 0) return next;
        // r is the largest member, so the walk wraps to the smallest. Callers loop until they are
        // back at the rune they started from, and without the wrap they would not stop.
        return *std::min_element(orbit.begin(), orbit.begin() + n);
      }
    }
  }
  // In Latin-1 the two cases lie 0x20 apart. 0xD7 and 0xF7 are the multiplication and division
  // signs, which have no case; 0xDF and 0xFF were already handled by the table.
  if ((r >= 'A' && r <= 'Z') || (r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 0x20;
  if ((r >= 'a' && r <= 'z') || (r >= 0xE0 && r <= 0xFE && r != 0xF7)) return r - 0x20;
  // A rune without a known partner is its own orbit, which ends a caller's walk at once.
  return r;
}

// Runes outside these bounds are taken to have no case partner, so the folding functions pass them
// through untouched.
constexpr Rune kMinFold = 0x0041;
constexpr Rune kMaxFold = 0x1E943;

// Picks one representative per orbit, the smallest rune: k, K and 0x212A all give 0x4B. Literal
// stores this value, so (?i)k and (?i)K build identical nodes that Equal and the prefix search in
// Factor can match.
Rune MinFoldRune(Rune r) {
  if (r < kMinFold || r > kMaxFold) return r;
  Rune m = r;
  for (Rune f = SimpleFold(r); f != r; f = SimpleFold(f)) m = std::min(m, f);
  return m;
}

// Character classes: ranges as lo,hi pairs.
using Class = std::vector<Rune>;

// Only the last two ranges are looked at, so the result may be unsorted and may still overlap.
// Call CleanClass before anything that needs an ordered class, such as negation.
void AppendRange(Class& r, Rune lo, Rune hi) {
  // Grow the last or next-to-last range when it overlaps or abuts, so that
  // folded alphabets (A-Z with a-z) stay two ranges.
  const std::size_t n = r.size();
  // i = 2 is the last range and i = 4 the one before it. Folding a-z adds a, A, b, B and so on: b
  // misses A-A but extends a-a to a-b, then B extends A-A to A-B.
  for (std::size_t i = 2; i <= 4; i += 2) {
    if (n >= i) {
      Rune& rlo = r[n - i];
      Rune& rhi = r[n - i + 1];
      // The +1 on each side also joins neighbours that merely touch: 3-5 and 6-9 become 3-9.
      if (lo <= rhi + 1 && rlo <= hi + 1) {
        if (lo < rlo) rlo = lo;
        if (hi > rhi) rhi = hi;
        return;
      }
    }
  }
  r.push_back(lo);
  r.push_back(hi);
}

void AppendFoldedRange(Class& r, Rune lo, Rune hi) {
  // A range that covers the whole folding span already contains all partners, and one that misses
  // the span has none. Both go in as they are, without the walk below.
  if ((lo <= kMinFold && hi >= kMaxFold) || hi < kMinFold || lo > kMaxFold) {
    AppendRange(r, lo, hi);
    return;
  }
  // The parts outside the folding span are split off whole, so that only the middle is walked rune
  // by rune.
  if (lo < kMinFold) {
    AppendRange(r, lo, kMinFold - 1);
    lo = kMinFold;
  }
  if (hi > kMaxFold) {
    AppendRange(r, kMaxFold + 1, hi);
    hi = kMaxFold;
  }
  // Adds each rune and then the rest of its orbit. For a rune that folds to itself the inner loop
  // does not run.
  for (Rune c = lo; c <= hi; ++c) {
    AppendRange(r, c, c);
    for (Rune f = SimpleFold(c); f != c; f = SimpleFold(f)) AppendRange(r, f, f);
  }
}

// Adds x range by range to what r already holds; the result need not be sorted.
void AppendClass(Class& r, const Class& x) {
  for (std::size_t i = 0; i < x.size(); i += 2) AppendRange(r, x[i], x[i + 1]);
}

void AppendFoldedClass(Class& r, const Class& x) {
  for (std::size_t i = 0; i < x.size(); i += 2) AppendFoldedRange(r, x[i], x[i + 1]);
}

// REQUIRES: x is clean.
void AppendNegatedClass(Class& r, const Class& x) {
  // next_lo is the first rune not yet accounted for. For the digits 0x30-0x39 this appends
  // 0x0-0x2F and 0x3A-0x10FFFF.
  Rune next_lo = 0;
  for (std::size_t i = 0; i < x.size(); i += 2) {
    // When x starts at rune 0 the right side is -1 and no range is added, so the complement of
    // 0x0-0x7F begins directly at 0x80.
    if (next_lo <= x[i] - 1) AppendRange(r, next_lo, x[i] - 1);
    next_lo = x[i + 1] + 1;
  }
  if (next_lo <= kMaxRuneValue) AppendRange(r, next_lo, kMaxRuneValue);
}

// flags are those of the literal being added, not the parser's current ones: a literal read under
// (?i) keeps its folding after the flag has ended.
void AppendLiteral(Class& r, Rune x, std::uint16_t flags) {
  if (flags & kFoldCase) AppendFoldedRange(r, x, x);
  else AppendRange(r, x, x);
}

// Sorts the ranges (lo ascending, hi descending) and merges them.
void CleanClass(Class& r) {
  std::vector<std::pair<Rune, Rune>> ranges;
  ranges.reserve(r.size() / 2);
  for (std::size_t i = 0; i + 1 < r.size(); i += 2) ranges.emplace_back(r[i], r[i + 1]);
  // Putting the longer of two ranges with equal lo first lets the merge below absorb the shorter
  // one.
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  });
  r.clear();
  for (const auto& [lo, hi] : ranges) {
    // r.back() is the hi of the last range kept. The +1 joins ranges that touch, and max keeps the
    // larger end when one lies inside the other: 5-9, 1-4, 2-3 sorts to 1-4, 2-3, 5-9 and ends as
    // 1-9.
    if (!r.empty() && lo <= r.back() + 1) {
      r.back() = std::max(r.back(), hi);
      continue;
    }
    r.push_back(lo);
    r.push_back(hi);
  }
}

// REQUIRES: r is clean.
void NegateClass(Class& r) {
  // The result goes to a second vector because the loop still reads r. An empty class becomes
  // 0-0x10FFFF, and that full range becomes an empty class.
  Class out;
  Rune next_lo = 0;
  for (std::size_t i = 0; i < r.size(); i += 2) {
    if (next_lo <= r[i] - 1) {
      out.push_back(next_lo);
      out.push_back(r[i] - 1);
    }
    next_lo = r[i + 1] + 1;
  }
  // A class that reaches the top, or holds the runes above it that ParseUnicodeClass uses, gets no
  // tail. [^\pL] comes out as 0-0x110013: the upper end depends on the name, so negated classes of
  // different names still compare unequal.
  if (next_lo <= kMaxRuneValue) {
    out.push_back(next_lo);
    out.push_back(kMaxRuneValue);
  }
  r = std::move(out);
}

// For sign -1 the ranges are still those of the positive class. AppendGroup does the negation,
// because folding has to happen before it.
struct Group {
  std::string_view name;
  int sign;  // +1 the class, -1 its complement
  Class ranges;
};

// \d \s \w and their complements (ASCII only, as in Go).
const std::vector<Group>& PerlGroups() {
  // Built on first use and kept for the life of the program, so the references handed out stay
  // valid. The name is the exact two-character text that ParsePerlClassEscape compares.
  static const std::vector<Group> groups = {
      {"\\d", +1, {0x30, 0x39}},
      {"\\D", -1, {0x30, 0x39}},
      {"\\s", +1, {0x9, 0xa, 0xc, 0xd, 0x20, 0x20}},
      {"\\S", -1, {0x9, 0xa, 0xc, 0xd, 0x20, 0x20}},
      {"\\w", +1, {0x30, 0x39, 0x41, 0x5a, 0x5f, 0x5f, 0x61, 0x7a}},
      {"\\W", -1, {0x30, 0x39, 0x41, 0x5a, 0x5f, 0x5f, 0x61, 0x7a}},
  };
  return groups;
}

// [:alnum:] and the other POSIX classes; [:^alnum:] is the complement.
const std::vector<Group>& PosixGroups() {
  // The names include brackets and colons, as ParseNamedClass compares the whole [:name:] text,
  // and the negated forms are entries of their own.
  static const std::vector<Group> groups = [] {
    const Class alnum = {0x30, 0x39, 0x41, 0x5a, 0x61, 0x7a};
    const Class alpha = {0x41, 0x5a, 0x61, 0x7a};
    const Class ascii = {0x0, 0x7f};
    const Class blank = {0x9, 0x9, 0x20, 0x20};
    const Class cntrl = {0x0, 0x1f, 0x7f, 0x7f};
    const Class digit = {0x30, 0x39};
    const Class graph = {0x21, 0x7e};
    const Class lower = {0x61, 0x7a};
    const Class print = {0x20, 0x7e};
    const Class punct = {0x21, 0x2f, 0x3a, 0x40, 0x5b, 0x60, 0x7b, 0x7e};
    const Class space = {0x9, 0xd, 0x20, 0x20};
    const Class upper = {0x41, 0x5a};
    const Class word = {0x30, 0x39, 0x41, 0x5a, 0x5f, 0x5f, 0x61, 0x7a};
    const Class xdigit = {0x30, 0x39, 0x41, 0x46, 0x61, 0x66};
    return std::vector<Group>{
        {"[:alnum:]", +1, alnum},   {"[:^alnum:]", -1, alnum},   {"[:alpha:]", +1, alpha},
        {"[:^alpha:]", -1, alpha},  {"[:ascii:]", +1, ascii},    {"[:^ascii:]", -1, ascii},
        {"[:blank:]", +1, blank},   {"[:^blank:]", -1, blank},   {"[:cntrl:]", +1, cntrl},
        {"[:^cntrl:]", -1, cntrl},  {"[:digit:]", +1, digit},    {"[:^digit:]", -1, digit},
        {"[:graph:]", +1, graph},   {"[:^graph:]", -1, graph},   {"[:lower:]", +1, lower},
        {"[:^lower:]", -1, lower},  {"[:print:]", +1, print},    {"[:^print:]", -1, print},
        {"[:punct:]", +1, punct},   {"[:^punct:]", -1, punct},   {"[:space:]", +1, space},
        {"[:^space:]", -1, space},  {"[:upper:]", +1, upper},    {"[:^upper:]", -1, upper},
        {"[:word:]", +1, word},     {"[:^word:]", -1, word},     {"[:xdigit:]", +1, xdigit},
        {"[:^xdigit:]", -1, xdigit},
    };
  }();
  return groups;
}

// Go's unicode.Categories and unicode.Scripts (Unicode 15.0.0), by name.
constexpr std::string_view kUnicodeTables[] = {
    "C", "Cc", "Cf", "Co", "Cs", "L", "Ll", "Lm", "Lo", "Lt", "Lu", "M", "Mc", "Me", "Mn", "N", "Nd", "Nl",
    "No", "P", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "S", "Sc", "Sk", "Sm", "So", "Z", "Zl", "Zp", "Zs",
    "Adlam", "Ahom", "Anatolian_Hieroglyphs", "Arabic", "Armenian", "Avestan", "Balinese", "Bamum",
    "Bassa_Vah", "Batak", "Bengali", "Bhaiksuki", "Bopomofo", "Brahmi", "Braille", "Buginese", "Buhid",
    "Canadian_Aboriginal", "Carian", "Caucasian_Albanian", "Chakma", "Cham", "Cherokee", "Chorasmian",
    "Common", "Coptic", "Cuneiform", "Cypriot", "Cypro_Minoan", "Cyrillic", "Deseret", "Devanagari",
    "Dives_Akuru", "Dogra", "Duployan", "Egyptian_Hieroglyphs", "Elbasan", "Elymaic", "Ethiopic", "Georgian",
    "Glagolitic", "Gothic", "Grantha", "Greek", "Gujarati", "Gunjala_Gondi", "Gurmukhi", "Han", "Hangul",
    "Hanifi_Rohingya", "Hanunoo", "Hatran", "Hebrew", "Hiragana", "Imperial_Aramaic", "Inherited",
    "Inscriptional_Pahlavi", "Inscriptional_Parthian", "Javanese", "Kaithi", "Kannada", "Katakana", "Kawi",
    "Kayah_Li", "Kharoshthi", "Khitan_Small_Script", "Khmer", "Khojki", "Khudawadi", "Lao", "Latin", "Lepcha",
    "Limbu", "Linear_A", "Linear_B", "Lisu", "Lycian", "Lydian", "Mahajani", "Makasar", "Malayalam", "Mandaic",
    "Manichaean", "Marchen", "Masaram_Gondi", "Medefaidrin", "Meetei_Mayek", "Mende_Kikakui",
    "Meroitic_Cursive", "Meroitic_Hieroglyphs", "Miao", "Modi", "Mongolian", "Mro", "Multani", "Myanmar",
    "Nabataean", "Nag_Mundari", "Nandinagari", "New_Tai_Lue", "Newa", "Nko", "Nushu", "Nyiakeng_Puachue_Hmong",
    "Ogham", "Ol_Chiki", "Old_Hungarian", "Old_Italic", "Old_North_Arabian", "Old_Permic", "Old_Persian",
    "Old_Sogdian", "Old_South_Arabian", "Old_Turkic", "Old_Uyghur", "Oriya", "Osage", "Osmanya", "Pahawh_Hmong",
    "Palmyrene", "Pau_Cin_Hau", "Phags_Pa", "Phoenician", "Psalter_Pahlavi", "Rejang", "Runic", "Samaritan",
    "Saurashtra", "Sharada", "Shavian", "Siddham", "SignWriting", "Sinhala", "Sogdian", "Sora_Sompeng",
    "Soyombo", "Sundanese", "Syloti_Nagri", "Syriac", "Tagalog", "Tagbanwa", "Tai_Le", "Tai_Tham", "Tai_Viet",
    "Takri", "Tamil", "Tangsa", "Tangut", "Telugu", "Thaana", "Thai", "Tibetan", "Tifinagh", "Tirhuta", "Toto",
    "Ugaritic", "Vai", "Vithkuqi", "Wancho", "Warang_Citi", "Yezidi", "Yi", "Zanabazar_Square",
};

// A stand-in for the contents of a named Unicode class: two runes beyond
// U+10FFFF, distinct per name and sign, so that equal classes compare equal
// and no class turns into a literal. -1 for an unknown name.
int UnicodeTableIndex(std::string_view name) {
  // An exact, case-sensitive match: Greek is found and greek is not. The position in the table
  // matters only as a number that differs per name.
  for (std::size_t i = 0; i < std::size(kUnicodeTables); ++i) {
    if (kUnicodeTables[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Parses one pattern. Parse reads the text construct by construct, each step pushes nodes on
// stack_, and Concat and Alternate fold the stack until one root is left. The text for RE2 is
// built along the way. Flags, counters and output are not reset, so each pattern needs a new
// instance.
class Parser {
 public:
  // Only the view is kept: the pattern text must outlive the parser, since nodes and errors point
  // into it.
  explicit Parser(std::string_view whole) : whole_(whole) {}

  GoPattern Parse();

 private:
  // Node allocation, with Go's free list: a reused node keeps its size memo.
  Node* NewNode(Op op) {
    Node* n;
    if (!free_.empty()) {
      // Last freed, first reused. With the kept size memo, this order decides which old size a new
      // node starts with.
      n = free_.back();
      free_.pop_back();
      // The assignment below resets every field, so the memo has to be saved first. Until the node
      // is measured itself, an unforced CalcSize returns this older value.
      const std::int64_t size = n->size;
      *n = Node{};
      n->size = size;
    } else {
      arena_.push_back(std::make_unique<Node>());
      n = arena_.back().get();
      // Only fresh nodes count. CheckSize and CheckHeight use this number as their cheap first
      // test.
      ++num_regexp_;
    }
    n->op = op;
    return n;
  }
  // The node must no longer be needed in the tree. Its memory stays valid, because arena_ still
  // owns it, and its other fields stay readable until NewNode hands it out again.
  void Reuse(Node* n) {
    n->height = -1;
    free_.push_back(n);
  }

  // Go's limits; a hit is recorded in limit_ and ends the parse.
  void CheckLimits(Node* re) {
    // The first limit hit is the one reported. The current step still runs to its end, and Parse
    // looks at limit_ after it.
    if (limit_) return;
    // The order of the three checks decides which message is given when more than one limit is
    // exceeded: runes, then size, then height.
    if (num_runes_ > kMaxRunes) {
      limit_ = kErrLarge;
      return;
    }
    CheckSize(re);
    if (!limit_) CheckHeight(re);
  }
  void CheckSize(Node* re);
  std::int64_t CalcSize(Node* re, bool force);
  void CheckHeight(Node* re);
  int CalcHeight(Node* re, bool force);

  // The parse stack.
  Node* Push(Node* re);
  bool MaybeConcat(Rune r, std::uint16_t flags);
  void Literal(Rune r);
  // Pushes a node that carries nothing but its op and the current flags. None of these ops is
  // kCharClass, so Push does not return null here.
  Node* PushOp(Op op) {
    Node* re = NewNode(op);
    re->flags = flags_;
    return Push(re);
  }
  Result Repeat(Op op, int min, int max, std::string_view before, std::string_view& after,
                std::string_view last_repeat);
  void Concat();
  void Alternate();
  Node* Collapse(std::vector<Node*> subs, Op op);
  std::vector<Node*> Factor(std::vector<Node*> sub);
  Node* RemoveLeadingString(Node* re, std::size_t n);
  Node* RemoveLeadingRegexp(Node* re, bool reuse);
  void ParseVerticalBar();
  bool SwapVerticalBar();
  Result ParseRightParen();

  // Lexical pieces; each takes the text from its construct on, and on
  // success leaves `t` after it.
  Result ParsePerlFlags(std::string_view& t);
  Result ParseEscape(std::string_view& t, Rune& r);
  Result ParseClassChar(std::string_view& t, std::string_view whole_class, Rune& r);
  Result ParseUnicodeClass(std::string_view& t, Class& r, bool& found);
  bool ParsePerlClassEscape(std::string_view& t, Class& r);
  Result ParseNamedClass(std::string_view& t, Class& r, bool& found);
  void AppendGroup(Class& r, const Group& g);
  Result ParseClass(std::string_view& t);
  Result ParseBackslash(std::string_view& t);
  static bool ParseRepeat(std::string_view s, int& min, int& max, std::string_view& rest);

  // The RE2 spelling: the text from `from` to `to` is replaced by `with`.
  void Replace(std::string_view from_here, std::size_t length, std::string_view with) {
    // from_here must run to the end of the pattern, as its offset is worked out from its length.
    // Calls must come in text order, since everything from copied_ up to that offset is copied
    // over unchanged. For a(?P<x>b) the offset is 9 - 8 = 1, re2_ becomes a( and copied_ becomes
    // 7.
    const std::size_t at = whole_.size() - from_here.size();
    re2_.append(whole_.substr(copied_, at - copied_));
    re2_.append(with);
    copied_ = at + length;
  }

  const std::string_view whole_;
  // free_, stack_ and Node::subs hold plain pointers into this, so nodes live as long as the
  // parser.
  std::vector<std::unique_ptr<Node>> arena_;  // owns every node
  std::vector<Node*> free_;
  // Holds finished pieces, with kLeftParen and kVerticalBar entries marking open groups and
  // alternations. At most one bar is kept per open group, above its finished branches.
  std::vector<Node*> stack_;
  // The flags in force at the current position. A kLeftParen node saves them, and ParseRightParen
  // puts them back.
  std::uint16_t flags_ = kPerl;
  // Raised before use, so the first group gets 1 and 0 is left to mean non-capturing.
  int num_cap_ = 0;
  std::int64_t num_regexp_ = 0;  // nodes allocated (not reused), as Go counts them
  // A running total that Push adds to. It does not go down when nodes are merged or freed.
  std::int64_t num_runes_ = 0;
  std::int64_t repeats_ = 0;  // product of repeat counts seen before size tracking starts
  bool track_size_ = false;
  bool track_height_ = false;
  // The message of the first limit exceeded. Once set, no further check runs.
  std::optional<std::string_view> limit_;
  std::string re2_;
  // The offset in whole_ up to which the text has been dealt with in re2_.
  std::size_t copied_ = 0;
};

// Decodes one rune as Go's parser does: a bad byte is an error naming the
// rest of the text.
Result NextRune(std::string_view& t, Rune& c) {
  const DecodedRune d = DecodeRune(t);
  // A genuine U+FFFD in the text takes three bytes, so the size of 1 is what marks a bad byte. On
  // error t and c are left as they were.
  if (d.rune == kRuneError && d.size == 1) return Error{kErrInvalidUTF8, t};
  c = static_cast<Rune>(d.rune);
  t.remove_prefix(d.size);
  return std::nullopt;
}

// Run before a malformed construct is quoted in an error, so that invalid UTF-8 in that text is
// reported in preference to the syntax error.
Result CheckUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return Error{kErrInvalidUTF8, s};
    s.remove_prefix(d.size);
  }
  return std::nullopt;
}

void Parser::CheckSize(Node* re) {
  // Real sizes are computed only once this estimate says they might matter. Repeat counts multiply
  // even when they stand side by side, so it errs on the high side: a{1000}b{1000} gives 1000000,
  // 3355443 / 1000000 is 3, and the fourth node switches tracking on, though the real sizes are
  // just 1000 each.
  if (!track_size_) {
    // Cheap test first: nodes times the product of repeat counts.
    if (repeats_ == 0) repeats_ = 1;
    if (re->op == Op::kRepeat) {
      // x{n,} counts as n copies, and a count of 0 as 1, so that the product cannot become zero.
      std::int64_t n = re->max == -1 ? re->min : re->max;
      if (n <= 0) n = 1;
      // Dividing before multiplying keeps the product from overflowing; it stays at kMaxSize once
      // it would pass it.
      repeats_ = n > kMaxSize / repeats_ ? kMaxSize : repeats_ * n;
    }
    if (num_regexp_ < kMaxSize / repeats_) return;
    // Must be set before the loop: the nested calls would otherwise run the estimate again and
    // start the same loop without end.
    track_size_ = true;
    // What is already on the stack has passed only the estimate, so it is measured now.
    for (Node* n : stack_) {
      CheckSize(n);
      if (limit_) return;
    }
  }
  // re is forced because its children may have changed since its last measurement. A size of
  // exactly kMaxSize is accepted.
  if (CalcSize(re, true) > kMaxSize) limit_ = kErrLarge;
}

// Estimates the number of compiled instructions. force recomputes this node only; the children
// answer from their memos where they have one, so a check does not walk the whole tree again.
std::int64_t Parser::CalcSize(Node* re, bool force) {
  if (!force && re->size >= 0) return re->size;
  std::int64_t size = 0;
  switch (re->op) {
    // One instruction per rune.
    case Op::kLiteral: size = static_cast<std::int64_t>(re->runes.size()); break;
    case Op::kCapture:
    case Op::kStar: size = SatAdd(2, CalcSize(re->subs[0], false)); break;  // star: 2 pessimistically
    case Op::kPlus:
    case Op::kQuest: size = SatAdd(1, CalcSize(re->subs[0], false)); break;
    case Op::kConcat:
      for (Node* sub : re->subs) size = SatAdd(size, CalcSize(sub, false));
      break;
    case Op::kAlternate:
      for (Node* sub : re->subs) size = SatAdd(size, CalcSize(sub, false));
      // Choosing among n branches takes n - 1 splits.
      if (re->subs.size() > 1) size = SatAdd(size, static_cast<std::int64_t>(re->subs.size()) - 1);
      break;
    case Op::kRepeat: {
      const std::int64_t sub = CalcSize(re->subs[0], false);
      if (re->max == -1) {
        // With a body of size 1, x{3,} costs 1 + 3 = 4.
        size = re->min == 0 ? SatAdd(2, sub) : SatAdd(1, SatMul(re->min, sub));  // x* or xxx+
      } else {
        // With a body of size 1, x{2,5} costs 5 copies plus 3 splits, 8 in all.
        size = SatAdd(SatMul(re->max, sub), re->max - re->min);  // x{2,5} = xx(x(x(x)?)?)?
      }
      break;
    }
    default: break;
  }
  // Ops without a case above, such as anchors and classes, end up as 1. So does an empty literal.
  size = std::max<std::int64_t>(1, size);
  re->size = size;
  return size;
}

void Parser::CheckHeight(Node* re) {
  if (num_regexp_ < kMaxHeight) return;  // too few nodes to be too tall
  if (!track_height_) {
    // Set before the loop for the same reason as in CheckSize: the nested calls must go straight
    // to the measurement.
    track_height_ = true;
    for (Node* n : stack_) {
      CheckHeight(n);
      if (limit_) return;
    }
  }
  if (CalcHeight(re, true) > kMaxHeight) limit_ = kErrNestingDepth;
}

// A leaf has height 1, and (a*) has 3: capture, star, literal. As in CalcSize, force applies to
// this node and not to its children.
int Parser::CalcHeight(Node* re, bool force) {
  if (!force && re->height >= 0) return re->height;
  int h = 1;
  for (Node* sub : re->subs) h = std::max(h, 1 + CalcHeight(sub, false));
  re->height = h;
  return h;
}

// Puts a finished piece on the stack, first turning a class that stands for a single rune into a
// literal, so that [a]b merges like ab. Returns null when that rune was stored in a node already
// there; re is then not on the stack and must not be used.
Node* Parser::Push(Node* re) {
  num_runes_ += static_cast<std::int64_t>(re->runes.size());
  const Class& r = re->runes;
  if (re->op == Op::kCharClass && r.size() == 2 && r[0] == r[1]) {
    // A single rune.
    if (MaybeConcat(r[0], flags_ & ~kFoldCase)) return nullptr;
    re->op = Op::kLiteral;
    re->runes.resize(1);
    re->flags = flags_ & ~kFoldCase;
  } else if (re->op == Op::kCharClass &&
             ((r.size() == 4 && r[0] == r[1] && r[2] == r[3] && SimpleFold(r[0]) == r[2] &&
               SimpleFold(r[2]) == r[0]) ||
              (r.size() == 2 && r[0] + 1 == r[1] && SimpleFold(r[0]) == r[1] && SimpleFold(r[1]) == r[0]))) {
    // A case-insensitive rune such as [Aa].
    if (MaybeConcat(r[0], flags_ | kFoldCase)) return nullptr;
    re->op = Op::kLiteral;
    re->runes.resize(1);
    re->flags = flags_ | kFoldCase;
  } else {
    // Merges the two literals below the new node but leaves the new one separate. Reading abc
    // gives a, then a b, then ab c, so that a following * applies to c alone.
    MaybeConcat(-1, 0);
  }
  stack_.push_back(re);
  // Comes after the push, because the first tracked check measures everything on the stack.
  CheckLimits(re);
  return re;
}

// Merges the top two literals of the stack; with r >= 0, reuses the freed
// top node for r and reports that r was pushed.
bool Parser::MaybeConcat(Rune r, std::uint16_t flags) {
  const std::size_t n = stack_.size();
  if (n < 2) return false;
  Node* re1 = stack_[n - 1];
  Node* re2 = stack_[n - 2];
  // A node has one fold flag for all its runes, so literals merge only when they agree on it.
  if (re1->op != Op::kLiteral || re2->op != Op::kLiteral || (re1->flags & kFoldCase) != (re2->flags & kFoldCase)) {
    return false;
  }
  re2->runes.insert(re2->runes.end(), re1->runes.begin(), re1->runes.end());
  // re1 has given its runes to re2, so it can stay on top and hold r. The caller then has no need
  // for its own node.
  if (r >= 0) {
    re1->runes.assign(1, r);
    re1->flags = flags;
    return true;
  }
  // Without a new rune the emptied node leaves the stack. The result is false because nothing was
  // pushed.
  stack_.pop_back();
  Reuse(re1);
  return false;
}

void Parser::Literal(Rune r) {
  Node* re = NewNode(Op::kLiteral);
  re->flags = flags_;
  // Different spellings of a letter under (?i) must give equal runes, or common prefixes would not
  // be found.
  if (flags_ & kFoldCase) r = MinFoldRune(r);
  re->runes.assign(1, r);
  Push(re);
}

// Go's repeatIsValid: nested counted repeats may not multiply past n copies.
bool RepeatIsValid(const Node* re, int n) {
  if (re->op == Op::kRepeat) {
    int m = re->max;
    // x{0} makes no copies, so whatever is nested in it does not count.
    if (m == 0) return true;
    if (m < 0) m = re->min;
    if (m > n) return false;
    // The budget shrinks on the way down. In (a{100}){20} the outer count leaves 1000 / 20 = 50,
    // and 100 is more than that, so it is refused; (a{50}){20} passes. The test skips x{0,}, which
    // would divide by zero.
    if (m > 0) n /= m;
  }
  for (const Node* sub : re->subs) {
    if (!RepeatIsValid(sub, n)) return false;
  }
  return true;
}

// Wraps the top of the stack in a repetition node. before is the text from the operator on and
// after the text behind it; after also moves past a trailing ?, so the caller must continue from
// there.
Result Parser::Repeat(Op op, int min, int max, std::string_view before, std::string_view& after,
                      std::string_view last_repeat) {
  std::uint16_t flags = flags_;
  if (flags_ & kPerlX) {
    if (!after.empty() && after[0] == '?') {
      after.remove_prefix(1);
      // Flips rather than sets: under (?U) repetitions are non-greedy by default, and the ? makes
      // this one greedy.
      flags ^= kNonGreedy;
    }
    // last_repeat is non-empty only when the step just before was a repetition too. For a** it is
    // ** and the message quotes both operators.
    if (!last_repeat.empty()) {
      // a** is an error in Perl, not a doubled star.
      return Error{kErrInvalidRepeatOp, last_repeat.substr(0, last_repeat.size() - after.size())};
    }
  }
  // Taken after the trailing ? was consumed, so error messages include it.
  const std::string_view op_text = before.substr(0, before.size() - after.size());
  // An open group or a bar on top means that nothing precedes the operator, as in (* or a|*.
  if (stack_.empty() || stack_.back()->op >= Op::kLeftParen) return Error{kErrMissingRepeatArgument, op_text};
  Node* sub = stack_.back();
  Node* re = NewNode(op);
  re->min = min;
  re->max = max;
  re->flags = flags;
  re->subs = {sub};
  // Replaced before the check, so that a first tracked check finds the new node on the stack.
  stack_.back() = re;
  CheckLimits(re);
  // Counts of 0 and 1 multiply nothing, so the walk down the tree is skipped for them.
  if (op == Op::kRepeat && (min >= 2 || max >= 2) && !RepeatIsValid(re, 1000)) {
    return Error{kErrInvalidRepeatSize, op_text};
  }
  return std::nullopt;
}

// Go's cleanAlt: a class about to join an alternation is normalised.
void CleanAlt(Node* re) {
  // Leaves other nodes alone. Sorting makes the two shape tests below possible, and turning full
  // classes into their own ops gives MergeCharClass the highest-ranking kind to work with.
  if (re->op != Op::kCharClass) return;
  CleanClass(re->runes);
  const Class& r = re->runes;
  if (r.size() == 2 && r[0] == 0 && r[1] == kMaxRuneValue) {
    re->runes.clear();
    re->op = Op::kAnyChar;
  } else if (r.size() == 4 && r[0] == 0 && r[1] == '\n' - 1 && r[2] == '\n' + 1 && r[3] == kMaxRuneValue) {
    re->runes.clear();
    re->op = Op::kAnyCharNotNL;
  }
}

// Replaces everything above the nearest open group or bar by one node. It has to run before a
// branch is closed, since SwapVerticalBar and Alternate expect a single node per branch.
void Parser::Concat() {
  // Push leaves the last literal separate for a possible repetition. None can follow now, so it
  // joins its neighbour.
  MaybeConcat(-1, 0);
  std::size_t i = stack_.size();
  while (i > 0 && stack_[i - 1]->op < Op::kLeftParen) --i;
  std::vector<Node*> subs(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
  stack_.resize(i);
  // An empty branch, as in a| or (), still needs a node to stand on the stack.
  if (subs.empty()) {
    Push(NewNode(Op::kEmptyMatch));
    return;
  }
  Push(Collapse(std::move(subs), Op::kConcat));
}

// Joins the finished branches above the nearest open group into one node. Concat must have run and
// the bar must be gone, otherwise the scan would stop at the bar and miss the branches below it.
void Parser::Alternate() {
  std::size_t i = stack_.size();
  while (i > 0 && stack_[i - 1]->op < Op::kLeftParen) --i;
  std::vector<Node*> subs(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
  stack_.resize(i);
  // SwapVerticalBar cleans the other branches as they move below the bar; the last one does not
  // get there.
  if (!subs.empty()) CleanAlt(subs.back());
  if (subs.empty()) {
    Push(NewNode(Op::kNoMatch));
    return;
  }
  Push(Collapse(std::move(subs), Op::kAlternate));
}

// Applies op to subs, hoisting nested nodes of the same op.
Node* Parser::Collapse(std::vector<Node*> subs, Op op) {
  // A single piece is returned as it is, without a wrapper node that would add height.
  if (subs.size() == 1) return subs[0];
  Node* re = NewNode(op);
  for (Node* sub : subs) {
    // One level is enough, as a node of the same op was flattened in the same way when it was
    // built.
    if (sub->op == op) {
      re->subs.insert(re->subs.end(), sub->subs.begin(), sub->subs.end());
      Reuse(sub);
    } else {
      re->subs.push_back(sub);
    }
  }
  if (op == Op::kAlternate) {
    re->subs = Factor(std::move(re->subs));
    // Factoring can leave one branch, as when a|b becomes the class [ab]. The alternation node is
    // then redundant.
    if (re->subs.size() == 1) {
      Node* old = re;
      re = re->subs[0];
      Reuse(old);
    }
  }
  return re;
}

// True for nodes that match exactly one rune. Those are the ones whose alternatives can be merged
// into one class.
bool IsCharClass(const Node* re) {
  return (re->op == Op::kLiteral && re->runes.size() == 1) || re->op == Op::kCharClass ||
         re->op == Op::kAnyCharNotNL || re->op == Op::kAnyChar;
}

// Compares a literal exactly and ignores its fold flag. MergeCharClass asks only about the
// newline, which has no case.
bool MatchRune(const Node* re, Rune r) {
  switch (re->op) {
    case Op::kLiteral: return re->runes.size() == 1 && re->runes[0] == r;
    case Op::kCharClass:
      for (std::size_t i = 0; i < re->runes.size(); i += 2) {
        if (re->runes[i] <= r && r <= re->runes[i + 1]) return true;
      }
      return false;
    case Op::kAnyCharNotNL: return r != '\n';
    case Op::kAnyChar: return true;
    default: return false;
  }
}

// dst = dst|src. REQUIRES: dst->op >= src->op.
void MergeCharClass(Node* dst, const Node* src) {
  switch (dst->op) {
    case Op::kAnyChar: break;
    case Op::kAnyCharNotNL:
      // Everything but a newline is covered already, so src matters only if it can match one.
      if (MatchRune(src, '\n')) dst->op = Op::kAnyChar;
      break;
    case Op::kCharClass:
      if (src->op == Op::kLiteral) AppendLiteral(dst->runes, src->runes[0], src->flags);
      else AppendClass(dst->runes, src->runes);
      break;
    case Op::kLiteral: {
      // a|a stays a literal.
      if (src->runes[0] == dst->runes[0] && src->flags == dst->flags) break;
      dst->op = Op::kCharClass;
      // Saved first, because clearing the runes would lose it. For a|b the class becomes a-a, and
      // adding b extends it to a-b. The result may be unsorted until CleanAlt runs.
      const Rune first = dst->runes[0];
      dst->runes.clear();
      AppendLiteral(dst->runes, first, dst->flags);
      AppendLiteral(dst->runes, src->runes[0], src->flags);
      break;
    }
    default: break;
  }
}

// Compares structure and meaning, not the size and height memos. Null is allowed because
// LeadingRegexp returns it for a branch with no leading piece, and it equals only another null.
bool Equal(const Node* x, const Node* y) {
  if (x == nullptr || y == nullptr) return x == y;
  if (x->op != y->op) return false;
  switch (x->op) {
    case Op::kEndText: return (x->flags & kWasDollar) == (y->flags & kWasDollar);
    case Op::kLiteral:
    case Op::kCharClass: return (x->flags & kFoldCase) == (y->flags & kFoldCase) && x->runes == y->runes;
    case Op::kAlternate:
    case Op::kConcat:
      // The form with both ends also returns false when the two lists differ in length.
      return std::equal(x->subs.begin(), x->subs.end(), y->subs.begin(), y->subs.end(), Equal);
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest: return (x->flags & kNonGreedy) == (y->flags & kNonGreedy) && Equal(x->subs[0], y->subs[0]);
    case Op::kRepeat:
      return (x->flags & kNonGreedy) == (y->flags & kNonGreedy) && x->min == y->min && x->max == y->max &&
             Equal(x->subs[0], y->subs[0]);
    // Each capturing group has its own index, so two separate groups of a pattern are unequal even
    // when their bodies are the same.
    case Op::kCapture: return x->cap == y->cap && x->name == y->name && Equal(x->subs[0], y->subs[0]);
    default: return true;
  }
}

// The literal string that re begins with, and its fold flag.
std::pair<Class, std::uint16_t> LeadingString(const Node* re) {
  if (re->op == Op::kConcat && !re->subs.empty()) re = re->subs[0];
  // An empty string shares no prefix with anything, so Factor ends its run at such a branch.
  if (re->op != Op::kLiteral) return {{}, 0};
  return {re->runes, static_cast<std::uint16_t>(re->flags & kFoldCase)};
}

// Cuts the first n runes off the literal that LeadingString found; n must not exceed its length.
// The returned node may be a different one, so the caller has to store it.
Node* Parser::RemoveLeadingString(Node* re, std::size_t n) {
  if (re->op == Op::kConcat && !re->subs.empty()) {
    Node* sub = RemoveLeadingString(re->subs[0], n);
    re->subs[0] = sub;
    // The literal was used up, so it is dropped from the concatenation. If one piece is left, that
    // piece takes the place of the concatenation: ab followed by x*, less ab, is just x*.
    if (sub->op == Op::kEmptyMatch) {
      Reuse(sub);
      switch (re->subs.size()) {
        case 0:
        case 1:
          re->op = Op::kEmptyMatch;
          re->subs.clear();
          break;
        case 2: {
          Node* old = re;
          re = re->subs[1];
          Reuse(old);
          break;
        }
        default: re->subs.erase(re->subs.begin()); break;
      }
    }
    return re;
  }
  if (re->op == Op::kLiteral) {
    re->runes.erase(re->runes.begin(), re->runes.begin() + static_cast<std::ptrdiff_t>(n));
    // Changed in place; the concatenation case above recognises this op and removes the node.
    if (re->runes.empty()) re->op = Op::kEmptyMatch;
  }
  return re;
}

// Returns the first piece of a branch, still part of that branch's tree, or null when there is
// nothing to factor out.
Node* LeadingRegexp(Node* re) {
  if (re->op == Op::kEmptyMatch) return nullptr;
  if (re->op == Op::kConcat && !re->subs.empty()) {
    Node* sub = re->subs[0];
    return sub->op == Op::kEmptyMatch ? nullptr : sub;
  }
  return re;
}

// reuse is false for the first branch of a run, because its leading node becomes the shared prefix
// and must not go to the free list.
Node* Parser::RemoveLeadingRegexp(Node* re, bool reuse) {
  if (re->op == Op::kConcat && !re->subs.empty()) {
    if (reuse) Reuse(re->subs[0]);
    re->subs.erase(re->subs.begin());
    if (re->subs.empty()) {
      re->op = Op::kEmptyMatch;
    } else if (re->subs.size() == 1) {
      // One piece is left, so it replaces the concatenation node.
      Node* old = re;
      re = re->subs[0];
      Reuse(old);
    }
    return re;
  }
  if (reuse) Reuse(re);
  // The branch was nothing but the prefix, so what remains of it matches the empty string.
  return NewNode(Op::kEmptyMatch);
}

// Factors common prefixes out of an alternation: ABC|ABD|AEF|BCX|BCY
// becomes A(B[CD]|EF)|BC[XY].
std::vector<Node*> Parser::Factor(std::vector<Node*> sub) {
  // Four rounds, each working on the result of the one before. The first three collect runs of
  // neighbours only, so the preference order between branches that differ is kept.
  if (sub.size() < 2) return sub;
  // Round 1: common literal prefixes.
  {
    std::vector<Node*> out;
    Class str;
    std::uint16_t str_flags = 0;
    std::size_t start = 0;
    // Runs one past the end: in that last pass istr is empty, which closes the final run.
    for (std::size_t i = 0; i <= sub.size(); ++i) {
      Class istr;
      std::uint16_t iflags = 0;
      if (i < sub.size()) {
        std::tie(istr, iflags) = LeadingString(sub[i]);
        // A folded and an unfolded literal match different text even when their runes are equal,
        // so a change of flag ends the run.
        if (iflags == str_flags) {
          std::size_t same = 0;
          while (same < str.size() && same < istr.size() && str[same] == istr[same]) ++same;
          if (same > 0) {
            // The shared prefix shrinks as the run grows: with abc, abd and aef it goes from abc
            // to ab to a.
            str.resize(same);
            continue;
          }
        }
      }
      // A run of one is passed on unchanged. At i = 0 the run is still empty and neither case
      // applies.
      if (i == start + 1) {
        out.push_back(sub[start]);
      } else if (i > start + 1) {
        Node* prefix = NewNode(Op::kLiteral);
        prefix->flags = str_flags;
        prefix->runes = str;
        for (std::size_t j = start; j < i; ++j) {
          sub[j] = RemoveLeadingString(sub[j], str.size());
          CheckLimits(sub[j]);
        }
        // Collapse calls Factor again on the shortened branches. After a is taken out of
        // abc|abd|aef, the rest bc|bd|ef becomes b[cd]|ef there.
        Node* suffix = Collapse({sub.begin() + static_cast<std::ptrdiff_t>(start),
                                 sub.begin() + static_cast<std::ptrdiff_t>(i)},
                                Op::kAlternate);
        Node* re = NewNode(Op::kConcat);
        re->subs = {prefix, suffix};
        out.push_back(re);
      }
      start = i;
      str = std::move(istr);
      str_flags = iflags;
    }
    sub = std::move(out);
  }
  // Round 2: a common leading character class (or fixed repeat of one).
  {
    std::vector<Node*> out;
    std::size_t start = 0;
    Node* first = nullptr;
    for (std::size_t i = 0; i <= sub.size(); ++i) {
      Node* ifirst = nullptr;
      if (i < sub.size()) {
        ifirst = LeadingRegexp(sub[i]);
        // Only prefixes of fixed length qualify: \d{3}a|\d{3}b becomes \d{3}[ab], whereas x*a|x*b
        // is left alone.
        if (first != nullptr && Equal(first, ifirst) &&
            (IsCharClass(first) ||
             (first->op == Op::kRepeat && first->min == first->max && IsCharClass(first->subs[0])))) {
          continue;
        }
      }
      if (i == start + 1) {
        out.push_back(sub[start]);
      } else if (i > start + 1) {
        Node* prefix = first;  // a node of sub[start]; it stays in the tree
        for (std::size_t j = start; j < i; ++j) {
          sub[j] = RemoveLeadingRegexp(sub[j], j != start);
          CheckLimits(sub[j]);
        }
        Node* suffix = Collapse({sub.begin() + static_cast<std::ptrdiff_t>(start),
                                 sub.begin() + static_cast<std::ptrdiff_t>(i)},
                                Op::kAlternate);
        Node* re = NewNode(Op::kConcat);
        re->subs = {prefix, suffix};
        out.push_back(re);
      }
      start = i;
      first = ifirst;
    }
    sub = std::move(out);
  }
  // Round 3: runs of single runes and classes become one class.
  {
    std::vector<Node*> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= sub.size(); ++i) {
      // The run goes on. Only a node that is no class, or the end of the list, gets past this
      // line.
      if (i < sub.size() && IsCharClass(sub[i])) continue;
      if (i == start + 1) {
        out.push_back(sub[start]);
      } else if (i > start + 1) {
        // Finds the highest-ranking node, and among equals the one with most runes, because
        // MergeCharClass requires a target that ranks no lower than its source.
        std::size_t max = start;
        for (std::size_t j = start + 1; j < i; ++j) {
          if (sub[max]->op < sub[j]->op ||
              (sub[max]->op == sub[j]->op && sub[max]->runes.size() < sub[j]->runes.size())) {
            max = j;
          }
        }
        // Reordering is harmless inside a run, since each of these branches matches a single rune.
        std::swap(sub[start], sub[max]);
        for (std::size_t j = start + 1; j < i; ++j) {
          MergeCharClass(sub[start], sub[j]);
          Reuse(sub[j]);
        }
        CleanAlt(sub[start]);
        out.push_back(sub[start]);
      }
      // The node that ended the run is not part of it and is passed on itself, so the next run
      // starts one further. For a|b|xy|c this gives [ab], xy, c.
      if (i < sub.size()) out.push_back(sub[i]);
      start = i + 1;
    }
    sub = std::move(out);
  }
  // Round 4: runs of empty matches become one.
  std::vector<Node*> out;
  for (std::size_t i = 0; i < sub.size(); ++i) {
    // Skips all but the last of a run of empty matches.
    if (i + 1 < sub.size() && sub[i]->op == Op::kEmptyMatch && sub[i + 1]->op == Op::kEmptyMatch) continue;
    out.push_back(sub[i]);
  }
  return out;
}

// Closes the branch on top of the stack. If the group already has a bar, swapping puts the branch
// below it, so one bar is enough. a|b| goes from a, bar, b to [ab], bar.
void Parser::ParseVerticalBar() {
  Concat();
  if (!SwapVerticalBar()) PushOp(Op::kVerticalBar);
}

// With an element above a vertical bar on top of the stack, swaps the two
// (merging the element into the one below when both are classes).
bool Parser::SwapVerticalBar() {
  const std::size_t n = stack_.size();
  if (n >= 3 && stack_[n - 2]->op == Op::kVerticalBar && IsCharClass(stack_[n - 1]) && IsCharClass(stack_[n - 3])) {
    Node* re1 = stack_[n - 1];
    Node* re3 = stack_[n - 3];
    // MergeCharClass needs the higher-ranking node as its target. If that is the top one, the two
    // trade places and it takes the lower slot, which is the one that survives.
    if (re1->op > re3->op) {
      std::swap(re1, re3);
      stack_[n - 3] = re3;
    }
    MergeCharClass(re3, re1);
    Reuse(re1);
    stack_.pop_back();
    return true;
  }
  if (n >= 2 && stack_[n - 2]->op == Op::kVerticalBar) {
    // The branch two below the top can no longer be merged into, as another one is about to cover
    // it, so it is normalised now.
    if (n >= 3) CleanAlt(stack_[n - 3]);
    std::swap(stack_[n - 2], stack_[n - 1]);
    return true;
  }
  return false;
}

Result Parser::ParseRightParen() {
  Concat();
  // All branches are complete, so the bar on top is dropped and Alternate can reach every one of
  // them.
  if (SwapVerticalBar()) stack_.pop_back();
  Alternate();
  const std::size_t n = stack_.size();
  // Without an open group there is nothing below the body just built.
  if (n < 2) return Error{kErrUnexpectedParen, whole_};
  Node* re1 = stack_[n - 1];
  Node* re2 = stack_[n - 2];
  stack_.resize(n - 2);
  if (re2->op != Op::kLeftParen) return Error{kErrUnexpectedParen, whole_};
  // Flags set inside a group end with it: after (?i:a)b the b is read without folding.
  flags_ = re2->flags;  // the flags in force at the parenthesis
  // A non-capturing group leaves no trace: its body goes on the stack directly and adds no height.
  if (re2->cap == 0) {
    Push(re1);
  } else {
    // The node that marked the parenthesis already has the index and name, so it becomes the
    // capture itself.
    re2->op = Op::kCapture;
    re2->subs = {re1};
    Push(re2);
  }
  return std::nullopt;
}

// ASCII letters, digits and underscores, in any position: a leading digit is accepted.
bool IsValidCaptureName(std::string_view name) {
  if (name.empty()) return false;
  std::string_view t = name;
  while (!t.empty()) {
    const DecodedRune d = DecodeRune(t);
    if (d.rune != '_' && !IsAlnum(static_cast<Rune>(d.rune))) return false;
    t.remove_prefix(d.size);
  }
  return true;
}

// (?flags), (?flags:, (?P<name> and (?<name>.
Result Parser::ParsePerlFlags(std::string_view& s) {
  std::string_view t = s;
  const bool starts_with_p = t.size() > 4 && t[2] == 'P' && t[3] == '<';
  const bool starts_with_name = t.size() > 3 && t[2] == '<';
  if (starts_with_p || starts_with_name) {
    // The length of (?< or (?P<.
    const std::size_t expr_start = starts_with_name ? 3 : 4;
    const std::size_t end = t.find('>');
    if (end == std::string_view::npos) {
      if (Result e = CheckUTF8(t)) return e;
      return Error{kErrInvalidNamedCapture, s};
    }
    const std::string_view capture = t.substr(0, end + 1);
    const std::string_view name = t.substr(expr_start, end - expr_start);
    if (Result e = CheckUTF8(name)) return e;
    if (!IsValidCaptureName(name)) return Error{kErrInvalidNamedCapture, capture};
    // Numbered at the opening parenthesis, so an outer group gets a lower index than the groups
    // inside it.
    ++num_cap_;
    Node* re = PushOp(Op::kLeftParen);
    re->cap = num_cap_;
    re->name = name;
    // RE2 gets a plain group: names are never used here, and this RE2
    // knows neither (?<name> nor repeated names.
    Replace(s, end + 1, "(");
    s = t.substr(end + 1);
    return std::nullopt;
  }
  t.remove_prefix(2);  // (?
  // Collected in a copy, so the parser's flags change only once the whole construct has been
  // accepted.
  std::uint16_t flags = flags_;
  int sign = +1;
  bool saw_flag = false;
  while (!t.empty()) {
    Rune c;
    if (Result e = NextRune(t, c)) return e;
    bool end_of_flags = false;
    switch (c) {
      case 'i': flags |= kFoldCase, saw_flag = true; continue;
      // m works the other way round from the others: it turns multi-line mode on by clearing
      // kOneLine.
      case 'm': flags &= static_cast<std::uint16_t>(~kOneLine), saw_flag = true; continue;
      case 's': flags |= kDotNL, saw_flag = true; continue;
      case 'U': flags |= kNonGreedy, saw_flag = true; continue;
      case '-':
        // A second minus leaves the switch without ending the flags, which leads to the error
        // below.
        if (sign < 0) break;
        sign = -1;
        // Inverted, so that setting a bit above clears it; inverted back below.
        flags = static_cast<std::uint16_t>(~flags);
        // At least one letter must follow the minus, so (?i-) is an error.
        saw_flag = false;
        continue;
      case ':':
      case ')':
        end_of_flags = true;
        break;
      default: break;
    }
    if (!end_of_flags) break;
    if (sign < 0) {
      if (!saw_flag) break;
      // In (?-s) the cleared form of kDotNL is inverted to 1, setting it changes nothing, and this
      // second inversion makes it 0. Bits that no letter touched come back as they were.
      flags = static_cast<std::uint16_t>(~flags);
    }
    // Must come before flags_ changes: the node saves the old flags for ParseRightParen to
    // restore. With ) no node is pushed, so the new flags last until the enclosing group closes.
    if (c == ':') PushOp(Op::kLeftParen);  // a group, with the flags from before it
    flags_ = flags;
    s = t;
    return std::nullopt;
  }
  // Quotes everything read so far, including the character that was refused.
  return Error{kErrInvalidPerlOp, s.substr(0, s.size() - t.size())};
}

// One escape sequence: \n, \x41, \x{10FFFF}, \101, \., ...
Result Parser::ParseEscape(std::string_view& s, Rune& r) {
  // s begins with the backslash. It moves only on success, so errors can still quote from its
  // start.
  std::string_view t = s.substr(1);
  if (t.empty()) return Error{kErrTrailingBackslash, ""};
  Rune c;
  if (Result e = NextRune(t, c)) return e;
  // t is captured by reference, so the quoted text reaches as far as the parse had got at the
  // moment of the call.
  auto bad = [&] { return Error{kErrInvalidEscape, s.substr(0, s.size() - t.size())}; };
  switch (c) {
    case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      // A lone nonzero digit would be a backreference: not supported.
      if (t.empty() || t[0] < '0' || t[0] > '7') return bad();
      [[fallthrough]];
    case '0':
      r = c - '0';
      // Up to two more octal digits: \101 is 1, then 8, then 65, the letter A. \0 may stand alone.
      for (int i = 1; i < 3 && !t.empty() && t[0] >= '0' && t[0] <= '7'; ++i) {
        r = r * 8 + (t[0] - '0');
        t.remove_prefix(1);
      }
      s = t;
      return std::nullopt;
    case 'x': {
      if (t.empty()) return bad();
      if (Result e = NextRune(t, c)) return e;
      if (c == '{') {
        int digits = 0;
        r = 0;
        for (;;) {
          if (t.empty()) return bad();
          if (Result e = NextRune(t, c)) return e;
          if (c == '}') break;
          const Rune v = Unhex(c);
          if (v < 0) return bad();
          r = r * 16 + v;
          // Checked after every digit, so r cannot grow past 32 bits however many digits follow.
          if (r > kMaxRuneValue) return bad();
          ++digits;
        }
        if (digits == 0) return bad();
        s = t;
        return std::nullopt;
      }
      const Rune x = Unhex(c);
      if (Result e = NextRune(t, c)) return e;
      const Rune y = Unhex(c);
      if (x < 0 || y < 0) return bad();
      // \x41 is 4 * 16 + 1 = 65.
      r = x * 16 + y;
      s = t;
      return std::nullopt;
    }
    // No \b: it is the word boundary outside classes.
    case 'a': r = '\a'; s = t; return std::nullopt;
    case 'f': r = '\f'; s = t; return std::nullopt;
    case 'n': r = '\n'; s = t; return std::nullopt;
    case 'r': r = '\r'; s = t; return std::nullopt;
    case 't': r = '\t'; s = t; return std::nullopt;
    case 'v': r = '\v'; s = t; return std::nullopt;
    default:
      if (c < 0x80 && !IsAlnum(c)) {
        // Punctuation escapes itself. RE2 rejects \_ (which Go allows).
        if (c == '_') Replace(s, 2, "_");
        r = c;
        s = t;
        return std::nullopt;
      }
      // Letters without a meaning here and all runes beyond ASCII are refused, so a mistyped
      // escape does not pass as a literal.
      return bad();
  }
}

Result Parser::ParseClassChar(std::string_view& s, std::string_view whole_class, Rune& r) {
  // whole_class is the text from the opening bracket on, which is what the message quotes.
  if (s.empty()) return Error{kErrMissingBracket, whole_class};
  if (s[0] == '\\') return ParseEscape(s, r);
  return NextRune(s, r);
}

bool Parser::ParsePerlClassEscape(std::string_view& s, Class& r) {
  if (!(flags_ & kPerlX) || s.size() < 2 || s[0] != '\\') return false;
  for (const Group& g : PerlGroups()) {
    // Matches by the exact two characters. s stays put when no name fits, so the caller can try
    // the next reading.
    if (g.name == s.substr(0, 2)) {
      AppendGroup(r, g);
      s.remove_prefix(2);
      return true;
    }
  }
  return false;
}

Result Parser::ParseNamedClass(std::string_view& s, Class& r, bool& found) {
  found = false;
  if (s.size() < 2 || s[0] != '[' || s[1] != ':') return std::nullopt;
  const std::size_t i = s.find(":]", 2);
  // Without a closing :] the bracket is an ordinary member of the class, which is neither a find
  // nor an error.
  if (i == std::string_view::npos) return std::nullopt;
  const std::string_view name = s.substr(0, i + 2);
  for (const Group& g : PosixGroups()) {
    if (g.name == name) {
      AppendGroup(r, g);
      s.remove_prefix(i + 2);
      found = true;
      return std::nullopt;
    }
  }
  // The text has the form of a named class but the name is unknown, as in [[:foo:]].
  return Error{kErrInvalidCharRange, name};
}

void Parser::AppendGroup(Class& r, const Group& g) {
  if (!(flags_ & kFoldCase)) {
    if (g.sign < 0) AppendNegatedClass(r, g.ranges);
    else AppendClass(r, g.ranges);
    return;
  }
  Class tmp;
  // Fold, then clean, then negate. The other order would undo the negation: under (?i) the
  // complement of a-z contains A-Z, and folding that would bring a-z back. Cleaning is needed
  // because AppendNegatedClass expects sorted ranges.
  AppendFoldedClass(tmp, g.ranges);
  CleanClass(tmp);
  if (g.sign < 0) AppendNegatedClass(r, tmp);
  else AppendClass(r, tmp);
}

// \pL, \p{Greek}, \PL, \p{^Greek}.
Result Parser::ParseUnicodeClass(std::string_view& s, Class& r, bool& found) {
  found = false;
  if (!(flags_ & kUnicodeGroups) || s.size() < 2 || s[0] != '\\' || (s[1] != 'p' && s[1] != 'P')) {
    return std::nullopt;
  }
  int sign = s[1] == 'P' ? -1 : +1;
  std::string_view t = s.substr(2);
  // At the end of the text c keeps this value, which is not a brace, so a bare \p takes the
  // one-letter path with an empty name and is reported as unknown.
  Rune c = static_cast<Rune>(kRuneError);
  if (!t.empty()) {
    if (Result e = NextRune(t, c)) return e;
  }
  std::string_view seq, name;
  if (c != '{') {
    seq = s.substr(0, s.size() - t.size());  // a one-letter name
    name = seq.substr(2);
  } else {
    const std::size_t end = s.find('}');
    if (end == std::string_view::npos) {
      if (Result e = CheckUTF8(s)) return e;
      return Error{kErrInvalidCharRange, s};
    }
    seq = s.substr(0, end + 1);
    t = s.substr(end + 1);
    // Skips \p{ and stops before the brace: in \p{Greek} end is 8 and the name is 5 long.
    name = s.substr(3, end - 3);
    if (Result e = CheckUTF8(name)) return e;
  }
  // Two negations cancel out: \P{^Greek} is the same as \p{Greek}.
  if (!name.empty() && name[0] == '^') {
    sign = -sign;
    name.remove_prefix(1);
  }
  if (name == "Any") {
    // The complement of Any is empty, so nothing is added for it.
    if (sign > 0) AppendRange(r, 0, kMaxRuneValue);
  } else {
    const int index = UnicodeTableIndex(name);
    if (index < 0) return Error{kErrInvalidCharRange, seq};
    // Four runes per name, two for each sign. L has index 5, so \pL gets 0x110014-0x110015 and \PL
    // gets 0x110016-0x110017. Two runes that do not fold to each other keep Push from turning the
    // class into a literal.
    const Rune stand_in = kMaxRuneValue + 1 + 4 * index + (sign > 0 ? 0 : 2);
    AppendRange(r, stand_in, stand_in + 1);
  }
  s = t;
  found = true;
  return std::nullopt;
}

// Reads from [ to the matching ], collects all members in one class and pushes it. s keeps its
// start until the end, because several errors quote from the opening bracket.
Result Parser::ParseClass(std::string_view& s) {
  std::string_view t = s.substr(1);  // [
  Node* re = NewNode(Op::kCharClass);
  re->flags = flags_;
  int sign = +1;
  if (!t.empty() && t[0] == '^') {
    sign = -1;
    t.remove_prefix(1);
    // Without ClassNL a negated class must not match \n: add it, to negate.
    if (!(flags_ & kClassNL)) re->runes = {'\n', '\n'};
  }
  Class& cls = re->runes;
  bool first = true;  // ] and - may come first
  // Exhausted text enters the loop as well, so that ParseClassChar can report the missing bracket.
  while (t.empty() || t[0] != ']' || first) {
    if (!t.empty() && t[0] == '-' && !(flags_ & kPerlX) && !first && (t.size() == 1 || t[1] != ']')) {
      const DecodedRune d = DecodeRune(t.substr(1));
      return Error{kErrInvalidCharRange, t.substr(0, 1 + d.size)};
    }
    first = false;
    // The member forms are tried from the most specific on: named, Unicode, Perl, and then a plain
    // rune or range.
    if (t.size() > 2 && t[0] == '[' && t[1] == ':') {
      bool found = false;
      if (Result e = ParseNamedClass(t, cls, found)) return e;
      if (found) continue;
    }
    bool found = false;
    if (Result e = ParseUnicodeClass(t, cls, found)) return e;
    if (found) continue;
    if (ParsePerlClassEscape(t, cls)) continue;
    // A single rune or a range.
    const std::string_view range = t;
    Rune lo, hi;
    if (Result e = ParseClassChar(t, s, lo)) return e;
    // A single rune is a range whose ends are equal.
    hi = lo;
    if (t.size() >= 2 && t[0] == '-' && t[1] != ']') {  // [a-] is a and -
      t.remove_prefix(1);
      if (Result e = ParseClassChar(t, s, hi)) return e;
      // A descending range such as [z-a] is refused, with exactly its own text quoted.
      if (hi < lo) return Error{kErrInvalidCharRange, range.substr(0, range.size() - t.size())};
    }
    if (flags_ & kFoldCase) AppendFoldedRange(cls, lo, hi);
    else AppendRange(cls, lo, hi);
  }
  t.remove_prefix(1);  // ]
  // Cleaning comes before NegateClass, which needs sorted ranges, and before Push, whose
  // single-rune tests look at the exact number of ranges.
  CleanClass(cls);
  if (sign < 0) NegateClass(cls);
  Push(re);
  s = t;
  return std::nullopt;
}

// For an unclosed class the result reads: error parsing regexp: missing closing ]: `[a`
std::string ErrorText(const Error& e) {
  std::string text = "error parsing regexp: ";
  text += e.code;
  text += ": `";
  text += e.expr;
  text += "`";
  return text;
}

GoPattern Parser::Parse() {
  // A limit hit during a step outranks whatever the step reported after it:
  // Go abandons the parse at the hit.
  auto fail = [&](const Error& e) { return GoPattern{ErrorText(limit_ ? Error{*limit_, whole_} : e), ""}; };
  std::string_view t = whole_;
  // The text from the previous repetition operator on, or empty if the previous step was something
  // else.
  std::string_view last_repeat;
  while (!t.empty()) {
    // Starts empty in every step, so anything between two operators makes the second one valid.
    std::string_view repeat;
    Result err;
    switch (t[0]) {
      case '(':
        if ((flags_ & kPerlX) && t.size() >= 2 && t[1] == '?') {
          err = ParsePerlFlags(t);  // flags, non-capturing and named groups
          break;
        }
        ++num_cap_;
        // The result can be used directly, as Push returns null only for classes.
        PushOp(Op::kLeftParen)->cap = num_cap_;
        t.remove_prefix(1);
        break;
      case '|':
        ParseVerticalBar();
        t.remove_prefix(1);
        break;
      case ')':
        err = ParseRightParen();
        t.remove_prefix(1);
        break;
      case '^':
        PushOp((flags_ & kOneLine) ? Op::kBeginText : Op::kBeginLine);
        t.remove_prefix(1);
        break;
      case '$':
        if (flags_ & kOneLine) {
          if (Node* re = PushOp(Op::kEndText)) re->flags |= kWasDollar;
        } else {
          PushOp(Op::kEndLine);
        }
        t.remove_prefix(1);
        break;
      case '.':
        PushOp((flags_ & kDotNL) ? Op::kAnyChar : Op::kAnyCharNotNL);
        t.remove_prefix(1);
        break;
      case '[': err = ParseClass(t); break;
      case '*':
      case '+':
      case '?': {
        const std::string_view before = t;
        const Op op = t[0] == '*' ? Op::kStar : t[0] == '+' ? Op::kPlus : Op::kQuest;
        std::string_view after = t.substr(1);
        err = Repeat(op, 0, 0, before, after, last_repeat);
        repeat = before;
        t = after;
        break;
      }
      case '{': {
        const std::string_view before = t;
        int min = 0, max = 0;
        std::string_view after;
        // a{,5} is not a repeat, for instance, because the first number is missing.
        if (!ParseRepeat(t, min, max, after)) {
          Literal('{');  // not a repeat: a literal brace
          t.remove_prefix(1);
          break;
        }
        // A min of -1 means that a number was too large to read. A max of -1 is the open form {n,}
        // and is allowed. {1001} and {2,1} are refused.
        if (min < 0 || min > 1000 || max > 1000 || (max >= 0 && min > max)) {
          err = Error{kErrInvalidRepeatSize, before.substr(0, before.size() - after.size())};
          break;
        }
        err = Repeat(Op::kRepeat, min, max, before, after, last_repeat);
        repeat = before;
        t = after;
        break;
      }
      case '\\':
        err = ParseBackslash(t);
        break;
      default: {
        Rune c;
        err = NextRune(t, c);
        if (!err) Literal(c);
        break;
      }
    }
    // After a limit hit err may be empty; fail then ignores the blank Error and reports the limit
    // with the whole pattern.
    if (err || limit_) return fail(err.value_or(Error{}));
    last_repeat = repeat;
  }
  // The end of the text closes the outermost level in the same way as a right parenthesis closes a
  // group.
  Concat();
  if (SwapVerticalBar()) stack_.pop_back();
  Alternate();
  if (limit_) return fail(Error{});
  // Anything else on the stack is a group that was left open, as in (a.
  if (stack_.size() != 1) return fail(Error{kErrMissingParen, whole_});
  // Adds the text after the last replacement. Without replacements that is the entire pattern.
  re2_.append(whole_.substr(copied_));
  return GoPattern{"", std::move(re2_)};
}

// Everything that starts with a backslash outside a class.
Result Parser::ParseBackslash(std::string_view& t) {
  // A single backslash at the end of the text skips this and gets its error from ParseEscape.
  if ((flags_ & kPerlX) && t.size() >= 2) {
    switch (t[1]) {
      case 'A': PushOp(Op::kBeginText); t.remove_prefix(2); return std::nullopt;
      case 'b': PushOp(Op::kWordBoundary); t.remove_prefix(2); return std::nullopt;
      case 'B': PushOp(Op::kNoWordBoundary); t.remove_prefix(2); return std::nullopt;
      case 'C': return Error{kErrInvalidEscape, t.substr(0, 2)};  // any byte: not in Go
      case 'Q': {
        // \Q...\E: literal text up to \E or the end. RE2 gets each rune
        // escaped, so that its reading of \Q cannot differ.
        const std::size_t end = t.find("\\E", 2);
        // Without \E the quote runs to the end of the text. \Q\E is empty and pushes nothing.
        std::string_view lit = t.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        const std::size_t length = end == std::string_view::npos ? t.size() : end + 2;
        std::string spelled;
        while (!lit.empty()) {
          Rune c;
          if (Result e = NextRune(lit, c)) return e;
          // One literal per rune, so a repetition after \E applies to the last quoted rune only.
          Literal(c);
          if (c < 0x80 && IsAlnum(c)) {
            spelled += static_cast<char>(c);
          } else {
            spelled += "\\x{";
            static constexpr char kHex[] = "0123456789abcdef";
            bool digits = false;
            // Six hex digits, highest first, with leading zeros left out: a dot becomes \x{2e}.
            // The test for shift 0 makes sure that rune 0 still gets a digit.
            for (int shift = 20; shift >= 0; shift -= 4) {
              const int d = (c >> shift) & 0xF;
              if (d != 0 || digits || shift == 0) spelled += kHex[d], digits = true;
            }
            spelled += "}";
          }
        }
        // Has to run before t moves on, as the offset is derived from the length of t.
        Replace(t, length, spelled);
        t.remove_prefix(length);
        return std::nullopt;
      }
      case 'z': PushOp(Op::kEndText); t.remove_prefix(2); return std::nullopt;
      default: break;
    }
  }
  // Allocated before it is known whether the text is a class at all.
  Node* re = NewNode(Op::kCharClass);
  re->flags = flags_;
  if (t.size() >= 2 && (t[1] == 'p' || t[1] == 'P')) {
    bool found = false;
    if (Result e = ParseUnicodeClass(t, re->runes, found)) return e;
    if (found) {
      Push(re);
      return std::nullopt;
    }
  }
  if (ParsePerlClassEscape(t, re->runes)) {
    Push(re);
    return std::nullopt;
  }
  // Not a class, so the node goes back, and Literal picks up this same node again. A plain escape
  // therefore uses one node, not two, in the count behind the limit checks.
  Reuse(re);
  Rune c;
  if (Result e = ParseEscape(t, c)) return e;
  Literal(c);
  return std::nullopt;
}

// {n}, {n,} or {n,m}. False when the text is not of that form (the brace is
// then a literal); min -1 when a number is too large.
bool ParseInt(std::string_view& s, int& n) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  // a{01} is therefore not a repeat, and its brace is read as a literal.
  if (s.size() >= 2 && s[0] == '0' && s[1] >= '0' && s[1] <= '9') return false;  // no leading zeros
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  n = 0;
  for (std::size_t j = 0; j < i; ++j) {
    // Stops before the next digit could overflow an int: the largest value that gets past is
    // 99999999, which gives at most 999999999. The remaining digits are still consumed, so the
    // text counts as a repeat with a bad number.
    if (n >= 100000000) {
      n = -1;
      break;
    }
    n = n * 10 + (s[j] - '0');
  }
  s.remove_prefix(i);
  return true;
}

bool Parser::ParseRepeat(std::string_view s, int& min, int& max, std::string_view& rest) {
  // rest is written only on success; min and max may have changed even when the result is false.
  if (s.empty() || s[0] != '{') return false;
  s.remove_prefix(1);
  if (!ParseInt(s, min) || s.empty()) return false;
  if (s[0] != ',') {
    max = min;
  } else {
    s.remove_prefix(1);
    if (s.empty()) return false;
    if (s[0] == '}') {
      max = -1;
    } else {
      if (!ParseInt(s, max)) return false;
      // A max of -1 would read as unbounded, so an oversized upper number is passed on through
      // min, which Parse refuses when negative.
      if (max < 0) min = -1;
    }
  }
  if (s.empty() || s[0] != '}') return false;
  rest = s.substr(1);
  return true;
}

}  // namespace

// Each call has its own Parser, so calls share nothing but the constant tables.
GoPattern ParseGoRegexp(std::string_view pattern) { return Parser(pattern).Parse(); }

}  // namespace runner::internal
