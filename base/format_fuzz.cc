// Fuzz target for the formatter: any format string with any arguments must
// format without a memory fault or undefined behaviour, and the properties
// below must hold for every argument the input describes.
//
// Input: the format, then optionally a NUL byte and the arguments, each a kind
// byte and its payload (8 little-endian bytes for a number, a length byte and
// the bytes for a string). An input without a NUL gets three fixed arguments,
// so that a dictionary of format pieces alone reaches every verb.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/string_enum.h"
#include "base/unicode.h"

namespace {

using base::Arg;
using base::Error;
using base::Sprintf;

struct Record {
  std::uint64_t LSN;
  std::string Note;
  Error Err;
};
base::FieldList FormatFields(const Record& r) { return base::Fields("LSN", r.LSN, "Note", r.Note, "Err", r.Err); }

enum class Kind : int {};
std::string String(Kind k) { return "Kind" + std::to_string(static_cast<int>(k)); }

struct Mode : base::StringEnum<Mode> {
  using StringEnum::StringEnum;
};

// Reads the input's argument section front to back; past the end it reads zeros.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return data_.empty(); }
  std::uint8_t Byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  std::uint64_t Word() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{Byte()} << (8 * i);
    return v;
  }
  std::string Bytes() {
    const std::size_t n = std::min<std::size_t>(Byte(), data_.size());
    std::string s(data_.substr(0, n));
    data_.remove_prefix(n);
    return s;
  }

 private:
  std::string_view data_;
};

// Owns the argument values where the Args can point at them.
class Values {
 public:
  template <typename V>
  const V& Keep(V v) {
    auto& store = std::get<std::deque<V>>(stores_);
    store.push_back(std::move(v));
    args_.emplace_back(store.back());
    return store.back();
  }
  const std::vector<Arg>& args() const { return args_; }
  const std::deque<std::string>& strings() const { return std::get<std::deque<std::string>>(stores_); }
  const std::deque<std::int64_t>& ints() const { return std::get<std::deque<std::int64_t>>(stores_); }
  const std::deque<double>& doubles() const { return std::get<std::deque<double>>(stores_); }

 private:
  std::tuple<std::deque<int>, std::deque<std::int64_t>, std::deque<std::uint64_t>, std::deque<std::uint8_t>,
             std::deque<char32_t>, std::deque<double>, std::deque<float>, std::deque<bool>, std::deque<std::string>,
             std::deque<Error>, std::deque<std::vector<int>>, std::deque<std::vector<std::uint8_t>>,
             std::deque<std::map<std::string, int>>, std::deque<Record>, std::deque<Kind>, std::deque<Mode>>
      stores_;
  std::vector<Arg> args_;
};

void AddArg(Values& values, Reader& in) {
  switch (in.Byte() % 16) {
    case 0: values.Keep(static_cast<int>(in.Word())); break;
    case 1: values.Keep(static_cast<std::int64_t>(in.Word())); break;
    case 2: values.Keep(in.Word()); break;
    case 3: values.Keep(static_cast<std::uint8_t>(in.Byte())); break;
    case 4: values.Keep(static_cast<char32_t>(in.Word())); break;
    case 5: values.Keep(std::bit_cast<double>(in.Word())); break;
    case 6: values.Keep(std::bit_cast<float>(static_cast<std::uint32_t>(in.Word()))); break;
    case 7: values.Keep((in.Byte() & 1) != 0); break;
    case 8: values.Keep(in.Bytes()); break;
    case 9: values.Keep(Error::New(in.Bytes())); break;
    case 10: values.Keep(Error()); break;
    case 11: values.Keep(std::vector<int>{static_cast<int>(in.Word()), -1, 0}); break;
    case 12: {
      const std::string s = in.Bytes();
      values.Keep(std::vector<std::uint8_t>(s.begin(), s.end()));
      break;
    }
    case 13: values.Keep(std::map<std::string, int>{{in.Bytes(), 1}, {"b", static_cast<int>(in.Word())}}); break;
    case 14: values.Keep(Record{in.Word(), in.Bytes(), (in.Byte() & 1) ? Error::New("e") : Error()}); break;
    default:
      if (in.Byte() & 1) {
        values.Keep(static_cast<Kind>(static_cast<int>(in.Word())));
      } else {
        values.Keep(Mode(in.Bytes()));
      }
  }
}

// Reads back a string written by base::Quote (Go's strconv.Unquote).
std::string Unquote(std::string_view quoted) {
  std::string out;
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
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
    switch (const char c = s[++i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(hex(i + 1, 2)), i += 2; break;
      case 'u': base::AppendRune(out, hex(i + 1, 4)), i += 4; break;
      case 'U': base::AppendRune(out, hex(i + 1, 8)), i += 8; break;
      default: out += c; break;
    }
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// Properties of one string: %s is the identity; %q is valid UTF-8 and reads
// back as the string, also in its ASCII-only form; a width pads to exactly
// that many runes.
void CheckString(const std::string& s) {
  Check(Sprintf("%s", s) == s, "%s of a string is the string");
  const std::string q = Sprintf("%q", s);
  Check(ValidUtf8(q) && Unquote(q) == s, "%q reads back as the string");
  const std::string ascii = base::Quote(s, true);
  Check(std::all_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }),
        "%+q is ASCII");
  Check(Unquote(ascii) == s, "%+q reads back as the string");
  if (base::CanBackquote(s)) Check(Sprintf("%#q", s) == "`" + s + "`", "%#q backquotes when it can");
  const int width = static_cast<int>(s.size() % 40);
  const std::string padded = Sprintf("%*s", width, s);
  Check(base::RuneCount(padded) == std::max<std::size_t>(static_cast<std::size_t>(width), base::RuneCount(s)),
        "width pads to that many runes");
}

void CheckInt(std::int64_t v) {
  const std::string d = Sprintf("%d", v);
  std::int64_t back = 0;
  Check(std::from_chars(d.data(), d.data() + d.size(), back).ptr == d.data() + d.size() && back == v,
        "%d reads back");
  const std::string x = Sprintf("%x", static_cast<std::uint64_t>(v));
  std::uint64_t ux = 0;
  std::from_chars(x.data(), x.data() + x.size(), ux, 16);
  Check(ux == static_cast<std::uint64_t>(v), "%x reads back");
}

// The shortest form and the hexadecimal form both read back exactly.
void CheckDouble(double v) {
  if (!std::isfinite(v)) return;
  const std::string shortest = Sprintf("%v", v);
  double back = 0;
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), back);
  Check(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(v), "%v reads back");
  std::string hex = Sprintf("%x", v);
  const bool negative = hex[0] == '-';
  hex.erase(0, negative ? 3 : 2);  // from_chars takes no sign or 0x
  std::from_chars(hex.data(), hex.data() + hex.size(), back, std::chars_format::hex);
  if (negative) back = -back;
  Check(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(v), "%x reads back");
}

// Widths and precisions are legal up to 10^7 (10^6 plus one digit, as in
// Go), but megabytes of padding teach the fuzzer nothing new and slow every
// run: inputs with a number of 7 or more digits, or more than two of 5 or
// more, are skipped. The limits themselves are in the Go table
// (base/testdata/format_cases.txt) and the unit tests.
bool TooCostly(std::string_view format) {
  int long_numbers = 0;
  int run = 0;
  for (char c : format) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run == 5) ++long_numbers;
    if (run == 7) return true;
  }
  return long_numbers > 2 || std::count(format.begin(), format.end(), '*') > 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view format = input.substr(0, nul);
  if (TooCostly(format)) return -1;  // not added to the corpus

  Values values;
  if (nul == std::string_view::npos) {
    values.Keep(5);
    values.Keep(std::string("h\xc3\xa9llo\xff"));
    values.Keep(3.25);
  } else {
    Reader in(input.substr(nul + 1));
    for (int n = 0; n < 8 && !in.done(); ++n) AddArg(values, in);
  }

  const std::string plain = base::FormatArgs(format, values.args());
  std::vector<Error> wrapped;
  const std::string with_causes = base::FormatArgs(format, values.args(), &wrapped);
  // %w differs only inside Errorf; each cause is one %w, so at most that many.
  if (format.find('w') == std::string_view::npos) Check(plain == with_causes, "only %w depends on Errorf");
  Check(wrapped.size() <= static_cast<std::size_t>(std::count(format.begin(), format.end(), 'w')),
        "one cause per %w");

  for (const std::string& s : values.strings()) CheckString(s);
  CheckString(std::string(format));
  for (std::int64_t v : values.ints()) CheckInt(v);
  for (double v : values.doubles()) CheckDouble(v);
  return 0;
}
