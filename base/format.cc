// Go's fmt verbs over type-erased arguments. The parser follows fmt.Sprintf:
// flags, width, precision, verb; bad verbs, missing and surplus arguments are
// printed inline, never reported as failures.
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/error.h"

namespace base {
namespace internal {
namespace {

void AppendPadding(std::string& out, int count, char fill) {
  if (count > 0) out.append(static_cast<std::size_t>(count), fill);
}

// Number of UTF-8 code points, which is what Go's width counts.
int RuneCount(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string FormatDigits(std::uint64_t magnitude, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[magnitude % static_cast<std::uint64_t>(base)]);
    magnitude /= static_cast<std::uint64_t>(base);
  } while (magnitude != 0);
  return text;
}

void FormatInteger(std::string& out, bool negative, std::uint64_t magnitude, const FormatSpec& ph) {
  int base = 10;
  bool upper = false;
  switch (ph.verb) {
    case 'd': case 'v': base = 10; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits = FormatDigits(magnitude, base, upper);
  if (ph.precision >= 0 && static_cast<int>(digits.size()) < ph.precision) {
    digits.insert(0, static_cast<std::size_t>(ph.precision) - digits.size(), '0');
  }
  if (ph.precision == 0 && magnitude == 0) digits.clear();
  std::string prefix;
  if (negative) {
    prefix = "-";
  } else if (ph.plus) {
    prefix = "+";
  } else if (ph.space) {
    prefix = " ";
  }
  if (ph.sharp && base == 16) prefix += upper ? "0X" : "0x";
  if (ph.sharp && base == 8 && digits.front() != '0') prefix += "0";
  if (ph.zero && !ph.minus && ph.precision < 0 && ph.width > 0) {
    int fill = ph.width - static_cast<int>(prefix.size() + digits.size());
    if (fill > 0) digits.insert(0, static_cast<std::size_t>(fill), '0');
  }
  Pad(out, prefix + digits, ph);
}

bool IntegerVerb(char verb) {
  return verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b' || verb == 'c' ||
         verb == 'q';
}

void AppendRune(std::string& out, std::uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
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

void FormatRune(std::string& out, std::uint64_t r, const FormatSpec& ph) {
  std::string text;
  AppendRune(text, r > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(r));
  if (ph.verb == 'q') text = Quote(text), text.front() = '\'', text.back() = '\'';
  Pad(out, text, ph);
}

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// length 0 for an invalid byte.
std::pair<std::uint32_t, int> DecodeRune(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  int len = 0;
  std::uint32_t r = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0Fu, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + static_cast<std::size_t>(len) > s.size()) return {0, 0};
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (cc & 0x3Fu);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// Go's unicode.IsPrint, approximated: C0/C1 controls, DEL, the soft hyphen
// and the line/paragraph separators are escaped; every other rune prints.
bool IsPrintable(std::uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

}  // namespace

void Pad(std::string& out, std::string_view text, const FormatSpec& ph) {
  int fill = ph.width - RuneCount(text);
  if (fill <= 0) {
    out += text;
  } else if (ph.minus) {
    out += text;
    AppendPadding(out, fill, ' ');
  } else {
    AppendPadding(out, fill, ' ');
    out += text;
  }
}

void BadVerb(std::string& out, std::string_view type_name, const Arg& value, const FormatSpec& ph) {
  out += "%!";
  out += ph.verb;
  out += '(';
  out += type_name;
  out += '=';
  value.Format(out, FormatSpec{});
  out += ')';
}

void FormatBool(std::string& out, bool v, const FormatSpec& ph) {
  if (ph.verb != 'v' && ph.verb != 't') return BadVerb(out, "bool", Arg(v), ph);
  Pad(out, v ? "true" : "false", ph);
}

void FormatSigned(std::string& out, std::int64_t v, std::string_view type_name, const FormatSpec& ph) {
  if (!IntegerVerb(ph.verb)) return BadVerb(out, type_name, Arg(v), ph);
  std::uint64_t magnitude = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  if (ph.verb == 'c' || ph.verb == 'q') return FormatRune(out, v < 0 ? 0xFFFD : magnitude, ph);
  FormatInteger(out, v < 0, magnitude, ph);
}

void FormatUnsigned(std::string& out, std::uint64_t v, std::string_view type_name, const FormatSpec& ph) {
  if (!IntegerVerb(ph.verb)) return BadVerb(out, type_name, Arg(v), ph);
  if (ph.verb == 'c' || ph.verb == 'q') return FormatRune(out, v, ph);
  FormatInteger(out, false, v, ph);
}

void FormatFloat(std::string& out, double v, const FormatSpec& ph) {
  char verb = ph.verb;
  if (verb != 'v' && verb != 'f' && verb != 'F' && verb != 'e' && verb != 'E' && verb != 'g' && verb != 'G') {
    return BadVerb(out, "float64", Arg(v), ph);
  }
  std::string text;
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[512];
    std::to_chars_result result{};
    if (verb == 'v' || ((verb == 'g' || verb == 'G') && ph.precision < 0)) {
      // Shortest digits that round-trip, laid out as Go's %g does: exponent
      // form when the decimal exponent is below -4 or at least 6.
      char digits[64];
      auto sci = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific);
      std::string_view s(digits, static_cast<std::size_t>(sci.ptr - digits));
      std::size_t e_pos = s.find('e');
      int exponent = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
      std::string mantissa(s.substr(0, e_pos));
      const int eprec = 6;
      if (exponent < -4 || exponent >= eprec) {
        char exp_buf[16];
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text = mantissa + exp_buf;
      } else {
        result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        text.assign(buf, result.ptr);
      }
    } else {
      int precision = ph.precision < 0 ? 6 : ph.precision;
      std::chars_format format = (verb == 'e' || verb == 'E') ? std::chars_format::scientific
                                 : (verb == 'g' || verb == 'G') ? std::chars_format::general
                                                                : std::chars_format::fixed;
      result = std::to_chars(buf, buf + sizeof buf, v, format, precision);
      text.assign(buf, result.ptr);
    }
    if (verb == 'E' || verb == 'G') {
      for (char& c : text) c = (c == 'e') ? 'E' : c;
    }
    if (ph.plus && v >= 0) text.insert(text.begin(), '+');
  }
  if (ph.zero && !ph.minus && ph.width > 0 && std::isfinite(v)) {
    std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    int fill = ph.width - static_cast<int>(text.size());
    if (fill > 0) text.insert(sign, static_cast<std::size_t>(fill), '0');
  }
  Pad(out, text, ph);
}

void FormatString(std::string& out, std::string_view v, const FormatSpec& ph) {
  switch (ph.verb) {
    case 'v':
    case 's': {
      std::string_view text = v;
      if (ph.precision >= 0) {
        // Precision truncates to that many runes.
        std::size_t i = 0;
        for (int n = 0; i < text.size() && n < ph.precision; ++n) {
          auto [r, len] = DecodeRune(text, i);
          i += len > 0 ? static_cast<std::size_t>(len) : 1;
          (void)r;
        }
        text = text.substr(0, i);
      }
      return Pad(out, text, ph);
    }
    case 'q':
      return Pad(out, Quote(v), ph);
    case 'x':
    case 'X': {
      std::string text;
      const char* digits = ph.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      for (unsigned char c : v) {
        text += digits[c >> 4];
        text += digits[c & 0xF];
      }
      return Pad(out, text, ph);
    }
    default: {
      std::string copy(v);
      return BadVerb(out, "string", Arg(copy), ph);
    }
  }
}

void FormatError(std::string& out, const Error& v, const FormatSpec& ph) {
  if (!v) {
    if (ph.verb == 'v' || ph.verb == 's' || ph.verb == 'w') return Pad(out, "<nil>", ph);
    out += "%!";
    out += ph.verb;
    out += "(<nil>)";
    return;
  }
  FormatSpec as_string = ph;
  if (ph.verb == 'w') as_string.verb = 'v';
  if (as_string.verb == 'v' || as_string.verb == 's' || as_string.verb == 'q' || as_string.verb == 'x' ||
      as_string.verb == 'X') {
    return FormatString(out, v.Message(), as_string);
  }
  const std::string& message = v.Message();
  BadVerb(out, "*errors.errorString", Arg(message), ph);
}

void FormatFieldList(std::string& out, const FieldList& fields, const FormatSpec& ph) {
  FormatSpec inner = ph;
  inner.width = -1;
  std::string text = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ' ';
    if (ph.plus_v) {
      text += fields[i].name;
      text += ':';
    }
    fields[i].value.Format(text, inner);
  }
  text += '}';
  Pad(out, text, ph);
}

}  // namespace internal

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = internal::DecodeRune(s, i);
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(len);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (internal::IsPrintable(r)) {
      internal::AppendRune(out, r);
    } else {
      char buf[16];
      if (r < 0x20 || r == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", r);
      } else if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", r);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", r);
      }
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;  // index of the next argument
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    FormatSpec ph;
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '+') ph.plus = true;
      else if (c == '-') ph.minus = true;
      else if (c == '#') ph.sharp = true;
      else if (c == ' ') ph.space = true;
      else if (c == '0') ph.zero = true;
      else break;
    }
    auto parse_number = [&](int& into) {
      std::size_t start = i;
      int value = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && value < 1000000) {
        value = value * 10 + (format[i] - '0');
        ++i;
      }
      if (i > start) into = value;
    };
    parse_number(ph.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      ph.precision = 0;
      parse_number(ph.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    ph.verb = format[i++];
    if (ph.verb == 'v' && ph.plus) {
      ph.plus = false;
      ph.plus_v = true;
    }
    if (ph.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += ph.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (ph.verb == 'w') {
      if (arg.error() != nullptr && wrapped != nullptr) {
        if (*arg.error()) wrapped->push_back(*arg.error());
        internal::FormatError(out, *arg.error(), ph);
        continue;
      }
      // %w outside Errorf, or on a value that is not an error.
      out += "%!w(";
      arg.Format(out, FormatSpec{});
      out += ')';
      continue;
    }
    arg.Format(out, ph);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].Format(out, FormatSpec{});
    }
    out += ')';
  }
  return out;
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
