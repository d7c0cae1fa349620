// Go's fmt over type-erased arguments. Each function below is the counterpart
// of one in Go's fmt (doPrintf, printArg, fmtInteger, fmtFloat, fmtQ, ...) or
// strconv (AppendFloat, Quote), kept in the same shape so that the two can be
// read side by side: the output is Go's, byte for byte, including its inline
// error forms. Nothing here has a fixed-size buffer: every text grows with
// what it holds (a width or precision may be up to 10^6).
#include "base/format.h"

#include <cxxabi.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "base/error.h"
#include "base/unicode.h"

namespace base {
namespace internal {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";
// Go's limit on a width or precision (fmt's tooLarge).
constexpr int kMaxWidth = 1000000;

bool TooLarge(std::int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

std::string StringTypeName() { return "string"; }
std::string Uint8TypeName() { return "uint8"; }

// ---- Padding (fmt's writePadding, pad, padString) ----

void WritePadding(std::string& out, std::int64_t n, const FormatSpec& f) {
  if (n <= 0) return;
  // Zero padding is allowed only to the left.
  out.append(static_cast<std::size_t>(n), f.zero && !f.minus ? '0' : ' ');
}

void Pad(std::string& out, std::string_view text, const FormatSpec& f) {
  if (f.width <= 0) {
    out += text;
    return;
  }
  const std::int64_t fill = f.width - static_cast<std::int64_t>(RuneCount(text));
  if (!f.minus) {
    WritePadding(out, fill, f);
    out += text;
  } else {
    out += text;
    WritePadding(out, fill, f);
  }
}

// Go's badVerb: "%!verb(type=value)", the value printed under %v with the same
// flags and without Stringers or errors' texts (Go's "erroring" state).
template <typename PrintValue>
void BadVerb(std::string& out, const FormatSpec& ph, TypeNameFn type, PrintValue print_value) {
  out += "%!";
  AppendRune(out, ph.verb);
  out += '(';
  out += type();
  out += '=';
  FormatSpec as_v = ph;
  as_v.verb = 'v';
  as_v.erroring = true;
  print_value(as_v);
  out += ')';
}

// ---- Integers (fmt's fmtInteger, fmtUnicode, fmtC, fmtQc) ----

void FmtInteger(std::string& out, std::uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits,
                FormatSpec f) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  // Two ways to ask for leading zeros: %.3d or %03d; a precision wins.
  std::int64_t prec = 0;
  if (f.precision >= 0) {
    prec = f.precision;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      f.zero = false;
      WritePadding(out, f.width, f);
      return;
    }
  } else if (f.zero && !f.minus && f.width >= 0) {
    prec = f.width;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }
  // Built right to left, then reversed.
  std::string text;
  const auto b = static_cast<std::uint64_t>(base);
  do {
    text += digits[u % b];
    u /= b;
  } while (u != 0);
  if (static_cast<std::int64_t>(text.size()) < prec) text.append(static_cast<std::size_t>(prec) - text.size(), '0');
  if (f.sharp) {
    switch (base) {
      case 2: text += "b0"; break;
      case 8:
        if (text.back() != '0') text += '0';
        break;
      case 16:
        text += digits[16];
        text += '0';
        break;
      default: break;
    }
  }
  if (verb == 'O') text += "o0";
  if (negative) {
    text += '-';
  } else if (f.plus) {
    text += '+';
  } else if (f.space) {
    text += ' ';
  }
  std::reverse(text.begin(), text.end());
  // Zeros were placed as precision above, or are ignored after a precision.
  f.zero = false;
  Pad(out, text, f);
}

// "U+0078", or "U+0078 'x'" under # when the rune is printable.
void FmtUnicode(std::string& out, std::uint64_t u, FormatSpec f) {
  std::int64_t prec = 4;
  if (f.precision > 4) prec = f.precision;
  std::string hex;
  const std::uint64_t rune = u;
  do {
    hex += kUpperHex[u & 0xF];
    u >>= 4;
  } while (u != 0);
  while (static_cast<std::int64_t>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string text = "U+" + hex;
  if (f.sharp && rune <= kMaxRune && IsPrint(static_cast<char32_t>(rune))) {
    text += " '";
    AppendRune(text, static_cast<char32_t>(rune));
    text += '\'';
  }
  f.zero = false;
  Pad(out, text, f);
}

char32_t RuneOf(std::uint64_t c) { return c > kMaxRune ? kRuneError : static_cast<char32_t>(c); }

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  const auto hex = [&](char32_t v, int count) {
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
  };
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    hex(r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    hex(r, 4);
  } else {
    out += "\\U";
    hex(r, 8);
  }
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  std::string text = "'";
  AppendEscapedRune(text, ValidRune(r) ? r : kRuneError, '\'', ascii_only);
  text += '\'';
  return text;
}

// ---- Strings (fmt's fmtS, fmtSbx, fmtQ) ----

// The first `precision` runes of s, or all of s without a precision.
std::string_view Truncate(std::string_view s, const FormatSpec& f) {
  if (f.precision < 0) return s;
  std::size_t i = 0;
  for (int n = 0; i < s.size() && n < f.precision; ++n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

void FmtS(std::string& out, std::string_view s, const FormatSpec& f) { Pad(out, Truncate(s, f), f); }

// Hexadecimal of the bytes: precision counts input bytes; % x spaces them,
// %#x prefixes the whole (or, with space, every byte) with 0x.
void FmtSbx(std::string& out, std::string_view s, std::string_view digits, const FormatSpec& f) {
  std::int64_t length = static_cast<std::int64_t>(s.size());
  if (f.precision >= 0 && f.precision < length) length = f.precision;
  std::int64_t width = 2 * length;
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    if (f.width >= 0) WritePadding(out, f.width, f);
    return;
  }
  if (f.width > width && !f.minus) WritePadding(out, f.width - width, f);
  if (f.sharp) {
    out += '0';
    out += digits[16];
  }
  for (std::int64_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      out += ' ';
      if (f.sharp) {
        out += '0';
        out += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  if (f.width > width && f.minus) WritePadding(out, f.width - width, f);
}

void FmtQ(std::string& out, std::string_view s, const FormatSpec& f) {
  s = Truncate(s, f);
  if (f.sharp && CanBackquote(s)) {
    std::string text = "`";
    text += s;
    text += '`';
    return Pad(out, text, f);
  }
  Pad(out, Quote(s, f.plus), f);
}

// ---- Floats (strconv's AppendFloat, fmt's fmtFloat) ----

// A decimal with digits d (no leading or trailing zeros; empty for 0) and
// decimal point position dp: the value is 0.d × 10^dp.
struct Decimal {
  std::string d;
  int dp = 0;
};

// Exact text of std::to_chars with a precision, sized from the request.
template <typename F>
std::string ToChars(F v, std::chars_format format, int precision) {
  std::string buf(static_cast<std::size_t>(precision) + 400, '\0');
  for (;;) {
    auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v, format, precision);
    if (result.ec == std::errc()) {
      buf.resize(static_cast<std::size_t>(result.ptr - buf.data()));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Parses to_chars' scientific form of a non-negative value ("1.25e+02").
Decimal ParseScientific(std::string_view s) {
  Decimal dec;
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') dec.d += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  dec.dp = dec.d.empty() ? 0 : exponent + 1;
  return dec;
}

// %e: -d.ddddde±dd
void FmtE(std::string& out, bool neg, const Decimal& dec, int prec, char fmt) {
  if (neg) out += '-';
  const int nd = static_cast<int>(dec.d.size());
  out += nd == 0 ? '0' : dec.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(dec.d, static_cast<std::size_t>(i), static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = nd == 0 ? 0 : dec.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// %f: -ddddddd.ddddd
void FmtF(std::string& out, bool neg, const Decimal& dec, int prec) {
  if (neg) out += '-';
  const int nd = static_cast<int>(dec.d.size());
  if (dec.dp > 0) {
    const int m = std::min(nd, dec.dp);
    out.append(dec.d, 0, static_cast<std::size_t>(m));
    for (int k = m; k < dec.dp; ++k) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = dec.dp + i - 1;
      out += (0 <= j && j < nd) ? dec.d[static_cast<std::size_t>(j)] : '0';
    }
  }
}

// %b: -ddddp±ddd, the integer mantissa and binary exponent.
void FmtB(std::string& out, bool neg, std::uint64_t mant, int exp) {
  if (neg) out += '-';
  out += std::to_string(mant);
  out += 'p';
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// %x: -0x1.yyyyyyp±dd, or -0x0p+00 for zero. mant has its leading 1 (if
// any) at bit mantbits; exp is unbiased.
void FmtX(std::string& out, int prec, char fmt, bool neg, std::uint64_t mant, int exp, int mantbits) {
  if (mant == 0) exp = 0;
  // Shift the digits so that the leading 1 (if any) is at bit 60.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const auto shift = static_cast<unsigned>(prec * 4);
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (std::uint64_t{1} << 61)) != 0) {  // carried into a new leading digit
      mant >>= 1;
      ++exp;
    }
  }
  const std::string_view hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;  // drop the leading digit
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else if (exp < 1000) {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 1000);
    out += static_cast<char>('0' + exp / 100 % 10);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// strconv.FormatFloat(v, fmt, prec, bits): fmt is one of b e E f g G x X;
// prec < 0 asks for the shortest digits that read back as the same value.
std::string AppendFloat(double v, char fmt, int prec, int bits) {
  bool neg = false;
  std::uint64_t mant = 0;
  int exp = 0;
  int mantbits = 52;
  if (bits == 32) {
    const auto b = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    neg = (b >> 31) != 0;
    exp = static_cast<int>((b >> 23) & 0xFF);
    mant = b & ((1u << 23) - 1);
    mantbits = 23;
    if (exp == 0xFF) return mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
    if (exp == 0) {
      ++exp;  // denormal: no implicit leading 1
    } else {
      mant |= std::uint64_t{1} << 23;
    }
    exp -= 127;
  } else {
    const auto b = std::bit_cast<std::uint64_t>(v);
    neg = (b >> 63) != 0;
    exp = static_cast<int>((b >> 52) & 0x7FF);
    mant = b & ((std::uint64_t{1} << 52) - 1);
    if (exp == 0x7FF) return mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
    if (exp == 0) {
      ++exp;
    } else {
      mant |= std::uint64_t{1} << 52;
    }
    exp -= 1023;
  }
  std::string out;
  if (fmt == 'b') {
    FmtB(out, neg, mant, exp - mantbits);
    return out;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(out, prec, fmt, neg, mant, exp, mantbits);
    return out;
  }
  const double magnitude = neg ? -v : v;
  const bool shortest = prec < 0;
  Decimal dec;
  if (shortest) {
    char buf[64];
    auto result = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(magnitude),
                                             std::chars_format::scientific)
                             : std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    dec = ParseScientific(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
    const int nd = static_cast<int>(dec.d.size());
    switch (fmt) {
      case 'e': case 'E': prec = std::max(nd - 1, 0); break;
      case 'f': prec = std::max(nd - dec.dp, 0); break;
      default: prec = nd; break;
    }
  } else if (fmt == 'e' || fmt == 'E') {
    out = ToChars(v, std::chars_format::scientific, prec);
    if (fmt == 'E') std::replace(out.begin(), out.end(), 'e', 'E');
    return out;
  } else if (fmt == 'f') {
    return ToChars(v, std::chars_format::fixed, prec);
  } else {
    if (prec == 0) prec = 1;
    dec = ParseScientific(ToChars(magnitude, std::chars_format::scientific, prec - 1));
  }
  const int nd = static_cast<int>(dec.d.size());
  switch (fmt) {
    case 'e': case 'E': FmtE(out, neg, dec, prec, fmt); break;
    case 'f': FmtF(out, neg, dec, prec); break;
    default: {  // 'g', 'G'
      int eprec = prec;
      if (eprec > nd && nd >= dec.dp) eprec = nd;
      // %e when the exponent is below -4 or at least the precision, which is
      // 6 for the shortest digits (so %v prints 1e+06 but 123456).
      if (shortest) eprec = 6;
      const int x = dec.dp - 1;
      if (x < -4 || x >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, neg, dec, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
      } else {
        if (prec > dec.dp) prec = nd;
        FmtF(out, neg, dec, std::max(prec - dec.dp, 0));
      }
    }
  }
  return out;
}

// fmt's fmtFloat: verb is one of b e E f g G x X; prec is the verb's default.
void FmtFloat(std::string& out, double v, int bits, char verb, int prec, FormatSpec f) {
  if (f.precision >= 0) prec = f.precision;
  std::string num = AppendFloat(v, verb, prec, bits);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  // A space stands in for an absent '+' unless '+' was asked for.
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    return Pad(out, num, f);
  }
  // '#' keeps a decimal point and the trailing zeros that %g would drop.
  if (f.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;  // significant digits from the first non-zero one
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 is one digit
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f.zero && !f.minus && f.width > static_cast<int>(num.size())) {
      out += num[0];
      WritePadding(out, f.width - static_cast<std::int64_t>(num.size()), f);
      out.append(num, 1);
      return;
    }
    return Pad(out, num, f);
  }
  Pad(out, std::string_view(num).substr(1), f);
}

// Go's type name: "base::(anonymous namespace)::Write" reads "base.Write".
std::string GoStyleName(std::string name) {
  const std::string_view anonymous = "(anonymous namespace)::";
  for (std::size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
  if (name.find('<') == std::string::npos) {
    // Go shows only the last package: keep the innermost namespace.
    const std::size_t last = name.rfind("::");
    if (last != std::string::npos && last > 0) {
      const std::size_t before = name.rfind("::", last - 1);
      if (before != std::string::npos) name.erase(0, before + 2);
    }
  }
  for (std::size_t at; (at = name.find("::")) != std::string::npos;) name.replace(at, 2, ".");
  return name;
}

// How an error prints where Go would print its record: &{msg}, or under %#v
// &errors.errorString{s:"msg"}.
void FormatErrorRecord(std::string& out, const Error& v, const FormatSpec& ph) {
  out += '&';
  if (ph.sharp_v) {
    const std::string type = ErrorTypeName(v);
    out += std::string_view(type).substr(1);
    out += v.Causes().empty() ? "{s:" : "{msg:";
    out += Quote(v.Message());
    out += '}';
    return;
  }
  out += '{';
  FormatString(out, v.Message(), ph, &StringTypeName);
  out += '}';
}

}  // namespace

std::string CxxTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  return GoStyleName(status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name()));
}

std::string ErrorTypeName(const Error& v) {
  if (!v) return "<nil>";
  switch (v.Causes().size()) {
    case 0: return "*errors.errorString";
    case 1: return "*fmt.wrapError";
    default: return "*fmt.wrapErrors";
  }
}

void FormatBool(std::string& out, bool v, const FormatSpec& ph, TypeNameFn type) {
  if (ph.verb != 't' && ph.verb != 'v') {
    return BadVerb(out, ph, type, [&](const FormatSpec& f) { FormatBool(out, v, f, type); });
  }
  Pad(out, v ? "true" : "false", ph);
}

void FormatInteger(std::string& out, std::uint64_t v, bool is_signed, const FormatSpec& ph, TypeNameFn type) {
  switch (ph.verb) {
    case 'v':
      if (ph.sharp_v && !is_signed) {
        FormatSpec f = ph;
        f.sharp = true;
        return FmtInteger(out, v, 16, false, 'v', kLowerHex, f);
      }
      return FmtInteger(out, v, 10, is_signed, 'v', kLowerHex, ph);
    case 'd': return FmtInteger(out, v, 10, is_signed, ph.verb, kLowerHex, ph);
    case 'b': return FmtInteger(out, v, 2, is_signed, ph.verb, kLowerHex, ph);
    case 'o':
    case 'O': return FmtInteger(out, v, 8, is_signed, ph.verb, kLowerHex, ph);
    case 'x': return FmtInteger(out, v, 16, is_signed, ph.verb, kLowerHex, ph);
    case 'X': return FmtInteger(out, v, 16, is_signed, ph.verb, kUpperHex, ph);
    case 'c': {
      std::string text;
      AppendRune(text, RuneOf(v));
      return Pad(out, text, ph);
    }
    case 'q': return Pad(out, QuoteRune(RuneOf(v), ph.plus), ph);
    case 'U': return FmtUnicode(out, v, ph);
    default:
      return BadVerb(out, ph, type, [&](const FormatSpec& f) { FormatInteger(out, v, is_signed, f, type); });
  }
}

void FormatFloat(std::string& out, double v, int bits, const FormatSpec& ph, TypeNameFn type) {
  switch (ph.verb) {
    case 'v': return FmtFloat(out, v, bits, 'g', -1, ph);
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': return FmtFloat(out, v, bits, static_cast<char>(ph.verb), -1, ph);
    case 'f':
    case 'e':
    case 'E': return FmtFloat(out, v, bits, static_cast<char>(ph.verb), 6, ph);
    case 'F': return FmtFloat(out, v, bits, 'f', 6, ph);
    default: return BadVerb(out, ph, type, [&](const FormatSpec& f) { FormatFloat(out, v, bits, f, type); });
  }
}

void FormatString(std::string& out, std::string_view v, const FormatSpec& ph, TypeNameFn type) {
  switch (ph.verb) {
    case 'v':
      if (ph.sharp_v) return FmtQ(out, v, ph);
      return FmtS(out, v, ph);
    case 's': return FmtS(out, v, ph);
    case 'x': return FmtSbx(out, v, kLowerHex, ph);
    case 'X': return FmtSbx(out, v, kUpperHex, ph);
    case 'q': return FmtQ(out, v, ph);
    default: return BadVerb(out, ph, type, [&](const FormatSpec& f) { FormatString(out, v, f, type); });
  }
}

void FormatBytes(std::string& out, std::string_view bytes, const FormatSpec& ph, TypeNameFn type) {
  switch (ph.verb) {
    case 'v':
    case 'd':
      if (ph.sharp_v) {
        out += "[]byte{";
        FormatSpec f = ph;
        f.sharp = true;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) out += ", ";
          FmtInteger(out, static_cast<unsigned char>(bytes[i]), 16, false, 'v', kLowerHex, f);
        }
        out += '}';
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        FmtInteger(out, static_cast<unsigned char>(bytes[i]), 10, false, ph.verb, kLowerHex, ph);
      }
      out += ']';
      return;
    case 's': return FmtS(out, bytes, ph);
    case 'x': return FmtSbx(out, bytes, kLowerHex, ph);
    case 'X': return FmtSbx(out, bytes, kUpperHex, ph);
    case 'q': return FmtQ(out, bytes, ph);
    default:
      (void)type;
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        FormatInteger(out, static_cast<unsigned char>(bytes[i]), false, ph, &Uint8TypeName);
      }
      out += ']';
  }
}

void FormatError(std::string& out, const Error& v, const FormatSpec& ph, int depth) {
  if (!v) {
    // Go's nil interface: an argument prints "<nil>" only under %v; inside a
    // record or list it prints "<nil>" under any verb.
    if (depth > 0) {
      out += ph.sharp_v ? "error(nil)" : "<nil>";
    } else if (ph.verb == 'v') {
      Pad(out, "<nil>", ph);
    } else {
      out += "%!";
      AppendRune(out, ph.verb);
      out += "(<nil>)";
    }
    return;
  }
  FormatSpec f = ph;
  if (f.verb == 'w') {
    if (!f.wrap_errors) {
      out += "%!w(";
      out += ErrorTypeName(v);
      out += '=';
      FormatSpec as_v = f;
      as_v.verb = 'v';
      as_v.erroring = true;
      FormatErrorRecord(out, v, as_v);
      out += ')';
      return;
    }
    f.verb = 'v';
  }
  if (!f.erroring && StringerVerb(f)) return FormatString(out, v.Message(), f, &StringTypeName);
  FormatErrorRecord(out, v, f);
}

void FormatFieldList(std::string& out, const FieldList& fields, const FormatSpec& ph, TypeNameFn type, int depth) {
  if (ph.sharp_v) out += type();
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ph.sharp_v ? ", " : " ";
    if (ph.plus_v || ph.sharp_v) {
      out += fields[i].name;
      out += ':';
    }
    fields[i].value.Format(out, ph, depth + 1);
  }
  out += '}';
}

}  // namespace internal

std::string EscapeControlBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t' && c != '\n') || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      // An invalid byte is shown as itself, not as U+FFFD.
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += internal::kLowerHex[c >> 4];
      out += internal::kLowerHex[c & 0xF];
    } else {
      internal::AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // an invisible byte-order mark
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

namespace {

// The state of one FormatArgs call (Go's pp).
struct Printer {
  std::string out;
  std::span<const Arg> args;
  std::vector<Error>* wrapped;
  bool reordered = false;     // the format used an explicit argument index
  bool good_arg_num = true;   // the last index was valid

  void PrintArg(const Arg& arg, FormatSpec ph) {
    ph.wrap_errors = wrapped != nullptr;
    const Error* error = arg.error();
    if (error != nullptr && !*error) {
      if (ph.verb == 'T') return internal::Pad(out, "<nil>", ph);
      return arg.Format(out, ph, 0);
    }
    if (ph.verb == 'T') return internal::FmtS(out, arg.TypeName(), ph);
    if (ph.verb == 'p') {
      // Go prints an address here; a run's output must depend only on its seed.
      out += "%!p(";
      out += arg.TypeName();
      out += '=';
      FormatSpec as_v = ph;
      as_v.verb = 'v';
      as_v.erroring = true;
      arg.Format(out, as_v, 0);
      out += ')';
      return;
    }
    if (ph.verb == 'w' && wrapped != nullptr && error != nullptr) wrapped->push_back(*error);
    arg.Format(out, ph, 0);
  }

  // Go's intFromArg: the integer at args[*arg_num] for a * width or precision.
  std::optional<int> IntFromArg(std::size_t* arg_num) {
    if (*arg_num >= args.size()) return std::nullopt;
    const std::optional<std::int64_t> n = args[(*arg_num)++].Int();
    if (!n || internal::TooLarge(*n)) return std::nullopt;
    return static_cast<int>(*n);
  }
};

// Go's parsenum: digits at format[*i, end); nullopt when there are none. A
// number past Go's limit consumes the rest of the format.
std::optional<int> ParseNum(std::string_view format, std::size_t* i, std::size_t end) {
  if (*i >= end) return std::nullopt;
  std::int64_t num = 0;
  bool found = false;
  for (; *i < end && format[*i] >= '0' && format[*i] <= '9'; ++*i) {
    if (internal::TooLarge(num)) {
      *i = end;
      return std::nullopt;
    }
    num = num * 10 + (format[*i] - '0');
    found = true;
  }
  if (!found) return std::nullopt;
  return static_cast<int>(num);
}

// Go's argNumber: an explicit index "[n]" at format[*i] selects argument n-1.
// Returns whether an index was read (valid or not).
bool ArgNumber(Printer& p, std::string_view format, std::size_t* i, std::size_t* arg_num) {
  if (*i >= format.size() || format[*i] != '[') return false;
  p.reordered = true;
  const std::string_view rest = format.substr(*i);
  std::size_t consumed = 1;
  bool ok = false;
  std::int64_t index = 0;
  if (rest.size() >= 3) {
    const std::size_t close = rest.find(']', 1);
    if (close != std::string_view::npos) {
      consumed = close + 1;
      std::size_t k = 1;
      const std::optional<int> n = ParseNum(rest, &k, close);
      if (n && k == close) {
        ok = true;
        index = *n - 1;
      }
    }
  }
  *i += consumed;
  if (ok && index >= 0 && index < static_cast<std::int64_t>(p.args.size())) {
    *arg_num = static_cast<std::size_t>(index);
    return true;
  }
  p.good_arg_num = false;
  return ok;
}

void BadArgNum(Printer& p, char32_t verb) {
  p.out += "%!";
  AppendRune(p.out, verb);
  p.out += "(BADINDEX)";
}

void MissingArg(Printer& p, char32_t verb) {
  p.out += "%!";
  AppendRune(p.out, verb);
  p.out += "(MISSING)";
}

// %v and %w turn '#' and '+' into Go syntax and field names.
void ApplyVFlags(FormatSpec& ph) {
  ph.sharp_v = ph.sharp;
  ph.sharp = false;
  ph.plus_v = ph.plus;
  ph.plus = false;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped) {
  Printer p{.out = {}, .args = args, .wrapped = wrapped};
  p.out.reserve(format.size() + 16 * args.size());
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool after_index = false;
  for (std::size_t i = 0; i < end;) {
    p.good_arg_num = true;
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      p.out.append(format.substr(i));
      break;
    }
    p.out.append(format.substr(i, percent - i));
    i = percent + 1;

    FormatSpec ph;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') ph.sharp = true;
      else if (c == '0') ph.zero = true;
      else if (c == '+') ph.plus = true;
      else if (c == '-') ph.minus = true;
      else if (c == ' ') ph.space = true;
      else break;
    }

    after_index = ArgNumber(p, format, &i, &arg_num);

    // Width: a number or '*'.
    if (i < end && format[i] == '*') {
      ++i;
      const std::optional<int> width = p.IntFromArg(&arg_num);
      if (!width) {
        p.out += "%!(BADWIDTH)";
      } else if (*width < 0) {
        ph.width = -*width;
        ph.minus = true;
        ph.zero = false;  // no zeros on the right
      } else {
        ph.width = *width;
      }
      after_index = false;
    } else {
      const std::optional<int> width = ParseNum(format, &i, end);
      ph.width = width.value_or(-1);
      if (after_index && width) p.good_arg_num = false;  // "%[3]2d"
    }

    // Precision: '.' then a number, '*' or nothing (0).
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) p.good_arg_num = false;  // "%[3].2d"
      after_index = ArgNumber(p, format, &i, &arg_num);
      if (i < end && format[i] == '*') {
        ++i;
        std::optional<int> precision = p.IntFromArg(&arg_num);
        if (precision && *precision < 0) precision.reset();  // a negative precision makes no sense
        if (!precision) p.out += "%!(BADPREC)";
        ph.precision = precision.value_or(-1);
        after_index = false;
      } else {
        ph.precision = ParseNum(format, &i, end).value_or(0);
      }
    }

    if (!after_index) after_index = ArgNumber(p, format, &i, &arg_num);

    if (i >= end) {
      p.out += "%!(NOVERB)";
      break;
    }
    const DecodedRune verb = DecodeRune(format, i);
    i += verb.size;
    ph.verb = verb.rune;

    if (ph.verb == '%') {  // absorbs no argument and ignores width and precision
      p.out += '%';
    } else if (!p.good_arg_num) {
      BadArgNum(p, ph.verb);
    } else if (arg_num >= args.size()) {
      MissingArg(p, ph.verb);
    } else {
      if (ph.verb == 'v' || ph.verb == 'w') ApplyVFlags(ph);
      p.PrintArg(args[arg_num], ph);
      ++arg_num;
    }
  }

  // Surplus arguments, unless the format chose its arguments by index.
  if (!p.reordered && arg_num < args.size()) {
    p.out += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) p.out += ", ";
      const Error* error = args[k].error();
      if (error != nullptr && !*error) {
        p.out += "<nil>";
        continue;
      }
      p.out += args[k].TypeName();
      p.out += '=';
      p.PrintArg(args[k], FormatSpec{});
    }
    p.out += ')';
  }
  return std::move(p.out);
}

std::string JoinValues(std::span<const Arg> args) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    args[k].Format(out, FormatSpec{});
  }
  return out;
}

}  // namespace base
