// Go's flag package conventions for the runner's options: the same forms,
// the same error lines, the same usage layout, so that scripts written for Go
// test binaries drive our programs unchanged.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/integer.h"
#include "runner/gotext.h"
#include "runner/internal.h"

namespace runner::internal {
namespace {

enum class FlagType { kBool, kString, kUint, kInt, kDuration };

struct FlagDef {
  std::string_view name;
  FlagType type;
  std::string_view arg_name;  // shown in the usage text after the flag
  std::string_view usage;  // empty: accepted but left out of the usage text
};

// Sorted by name, as the usage text lists them.
constexpr FlagDef kFlags[] = {
    {"test.count", FlagType::kUint, "n", "run tests and benchmarks n times"},
    {"test.failfast", FlagType::kBool, "", "do not start new tests after the first test failure"},
    {"test.json", FlagType::kBool, "", "print results as the JSON event stream of go test -json"},
    {"test.junit", FlagType::kString, "file", "write a JUnit XML report to file (default $XML_OUTPUT_FILE)"},
    {"test.list", FlagType::kString, "regexp", "list tests, examples, and benchmarks matching regexp then exit"},
    // go test passes it to every test binary; a scenario cannot exit the
    // process early through us, so it has nothing to guard and stays out of
    // the usage text.
    {"test.paniconexit0", FlagType::kBool, "", ""},
    {"test.parallel", FlagType::kInt, "n", "run at most n tests in parallel"},
    {"test.run", FlagType::kString, "regexp", "run only tests and examples matching regexp"},
    {"test.shuffle", FlagType::kString, "string", "randomize the execution order of tests and benchmarks"},
    {"test.skip", FlagType::kString, "regexp", "do not list or run tests matching regexp"},
    {"test.timeout", FlagType::kDuration, "d", "panic test binary after duration d (default 0, timeout disabled)"},
    {"test.v", FlagType::kBool, "", "verbose: print additional output"},
};

const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& def : kFlags) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

using base::NumError;

// The flag package's words for a bad number.
std::string Reason(NumError e) { return e == NumError::kRange ? "value out of range" : "parse error"; }

// Stores a flag's value into the options; returns "" or the reason it failed.
std::string SetFlag(const FlagDef& def, std::string_view value, Options& options) {
  const std::string_view name = def.name;
  if (name == "test.v") {
    // Since Go 1.20 -test.v is not a plain boolean: it takes exactly these.
    if (value != "true" && value != "false" && value != "test2json") {
      return base::Sprintf("invalid flag -test.v=%s", value);
    }
    options.verbose = value != "false";
    options.verbose_given = true;
    options.test2json = value == "test2json";
    return "";
  }
  if (def.type == FlagType::kBool) {
    std::optional<bool> b = ParseBool(value);
    if (!b) return "parse error";
    if (name == "test.json") {
      options.json = *b;
    } else {
      (name == "test.failfast" ? options.failfast : options.panic_on_exit0) = *b;
    }
    return "";
  }
  if (name == "test.run") {
    options.run = value;
  } else if (name == "test.skip") {
    options.skip = value;
  } else if (name == "test.shuffle") {
    options.shuffle = value;
  } else if (name == "test.junit") {
    options.junit = value;
  } else if (name == "test.list") {
    // An empty pattern is no list request: the tests run.
    options.list = value;
    options.list_given = !value.empty();
  } else if (name == "test.count") {
    std::uint64_t n = 0;
    if (NumError e = base::ParseUint64(value, 0, n); e != NumError::kNone) return Reason(e);
    options.count = n;
  } else if (name == "test.parallel") {
    std::int64_t n = 0;
    if (NumError e = base::ParseInt64(value, 0, n); e != NumError::kNone) return Reason(e);
    options.parallel = n;
  } else if (name == "test.timeout") {
    // The flag package reports every duration error as a parse error.
    std::optional<std::int64_t> ns = ParseDuration(value);
    if (!ns) return "parse error";
    options.timeout_ns = *ns;
  }
  return "";
}

// Go's time package quotes without strconv: printable ASCII as it is (with
// '"' and '\\' escaped), every byte of anything else as \xNN, a rune at a time.
std::string DurationQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune >= 0x80 || d.rune < 0x20) {
      std::size_t width = d.size;
      if (d.rune == kRuneError) width = s.substr(i, 3) == "\xef\xbf\xbd" ? 3 : 1;
      for (std::size_t j = i; j < i + width; ++j) {
        const auto b = static_cast<unsigned char>(s[j]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else {
      if (d.rune == '"' || d.rune == '\\') out += '\\';
      out += static_cast<char>(d.rune);
    }
    i += d.size;
  }
  return out + "\"";
}

}  // namespace

std::string Usage(std::string_view program, std::int64_t default_parallel) {
  std::string text = base::Sprintf("Usage of %s:\n", program);
  for (const FlagDef& def : kFlags) {
    if (def.usage.empty()) continue;
    text += base::Sprintf("  -%s", def.name);
    if (!def.arg_name.empty()) text += base::Sprintf(" %s", def.arg_name);
    text += "\n    \t";
    text += def.usage;
    if (def.name == "test.count") text += " (default 1)";
    if (def.name == "test.parallel") text += base::Sprintf(" (default %d)", default_parallel);
    if (def.name == "test.shuffle") text += " (default \"off\")";
    text += "\n";
  }
  return text;
}

ParseResult ParseFlags(int argc, const char* const* argv, Options& options) {
  std::string program = argc > 0 ? argv[0] : "scenarios";
  const std::int64_t default_parallel = options.parallel;
  auto fail = [&](std::string line) {
    return ParseResult{ParseResult::Outcome::kExit, 2, line + "\n" + Usage(program, default_parallel)};
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" terminates the flags
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(base::Sprintf("bad flag syntax: %s", arg));
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        return ParseResult{ParseResult::Outcome::kExit, 0, Usage(program, default_parallel)};
      }
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    if (def->type == FlagType::kBool) {
      std::string error = SetFlag(*def, value.value_or("true"), options);
      if (!error.empty()) {
        return fail(base::Sprintf("invalid boolean value %q for -%s: %s", *value, name, error));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return fail(base::Sprintf("flag needs an argument: -%s", name));
      value = argv[++i];
    }
    std::string error = SetFlag(*def, *value, options);
    if (!error.empty()) return fail(base::Sprintf("invalid value %q for flag -%s: %s", *value, name, error));
  }
  return ParseResult{};
}

bool JsonRequested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;  // where ParseFlags stops
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg == "test.json") return true;
    if (arg.starts_with("test.json=")) {
      if (std::optional<bool> b = ParseBool(arg.substr(10)); b && *b) return true;
    }
  }
  return false;
}

std::from_chars_result ParseDecimalInt64(std::string_view s, std::int64_t& out) {
  std::int64_t n = 0;
  switch (base::ParseInt64(s, 10, n)) {
    case NumError::kNone:
      out = n;
      return {s.data() + s.size(), std::errc()};
    case NumError::kRange:
      return {s.data(), std::errc::result_out_of_range};
    case NumError::kSyntax:
      break;
  }
  return {s.data(), std::errc::invalid_argument};
}

std::optional<std::int64_t> ParseDuration(std::string_view s) { return ParseDuration(s, nullptr); }

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ or a bare "0".
// Whole units are summed in unsigned 64-bit nanoseconds with an overflow
// check at every step; the magnitude may reach 2^63 only for a negative
// duration.
std::optional<std::int64_t> ParseDuration(std::string_view s, std::string* error) {
  const std::string_view orig = s;
  auto invalid = [&](std::string text) -> std::optional<std::int64_t> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  auto bad = [&] { return invalid("time: invalid duration " + DurationQuote(orig)); };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |int64 min|
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return bad();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return bad();
    // Whole part: more than 2^63 is an error.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (whole > kLimit / 10) return bad();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return bad();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are read and ignored.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return bad();  // no digits, as in ".s"
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return invalid("time: missing unit in duration " + DurationQuote(orig));
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unit_name == "ns") unit = 1;
    else if (unit_name == "us" || unit_name == "\xc2\xb5s" || unit_name == "\xce\xbcs") unit = 1000;
    else if (unit_name == "ms") unit = 1000000;
    else if (unit_name == "s") unit = 1000000000;
    else if (unit_name == "m") unit = 60000000000;
    else if (unit_name == "h") unit = 3600000000000;
    else {
      return invalid("time: unknown unit " + DurationQuote(unit_name) + " in duration " + DurationQuote(orig));
    }
    if (whole > kLimit / unit) return bad();
    std::uint64_t v = whole * unit;
    if (fraction > 0) {
      // Double is exact enough here: at most 3.6e12 ns per unit.
      v += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return bad();
    }
    // Checked before adding, so that two terms of 2^63 each cannot wrap
    // around to 0 (Go's own sum wraps there and accepts the text).
    if (v > kLimit - total) return bad();
    total += v;
  }
  if (negative) return static_cast<std::int64_t>(0 - total);
  if (total > kLimit - 1) return bad();
  return static_cast<std::int64_t>(total);
}

std::string FormatDuration(std::int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // Fraction of `u` below `unit`, without trailing zeros: ".5" for 1.5 units.
  auto fraction = [](std::uint64_t value, std::uint64_t unit) {
    std::string digits;
    for (std::uint64_t scale = unit / 10; scale > 0; scale /= 10) {
      digits += static_cast<char>('0' + (value / scale) % 10);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.empty() ? std::string() : "." + digits;
  };
  if (u < 1000000000) {
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1000000) return sign + std::to_string(u / 1000) + fraction(u % 1000, 1000) + "\xc2\xb5s";
    return sign + std::to_string(u / 1000000) + fraction(u % 1000000, 1000000) + "ms";
  }
  std::uint64_t seconds = u / 1000000000;
  std::string text = std::to_string(seconds % 60) + fraction(u % 1000000000, 1000000000) + "s";
  std::uint64_t minutes = seconds / 60;
  if (minutes > 0) {
    text = std::to_string(minutes % 60) + "m" + text;
    if (minutes / 60 > 0) text = std::to_string(minutes / 60) + "h" + text;
  }
  return sign + text;
}

}  // namespace runner::internal
