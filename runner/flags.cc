// Go's flag package conventions for the runner's options: the same forms,
// the same error lines, the same usage layout, so that scripts written for Go
// test binaries drive our programs unchanged.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "base/format.h"
#include "runner/internal.h"

namespace runner::internal {
namespace {

enum class FlagType { kBool, kString, kUint, kInt, kDuration };

struct FlagDef {
  std::string_view name;
  FlagType type;
  std::string_view arg_name;  // shown in the usage text after the flag
  std::string_view usage;
};

// Sorted by name, as the usage text lists them.
constexpr FlagDef kFlags[] = {
    {"test.count", FlagType::kUint, "n", "run tests and benchmarks n times"},
    {"test.failfast", FlagType::kBool, "", "do not start new tests after the first test failure"},
    {"test.json", FlagType::kBool, "", "print results as the JSON event stream of go test -json"},
    {"test.junit", FlagType::kString, "file", "write a JUnit XML report to file (default $XML_OUTPUT_FILE)"},
    {"test.list", FlagType::kString, "regexp", "list tests, examples, and benchmarks matching regexp then exit"},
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

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Go's strconv.ParseInt/ParseUint with base 0: decimal, 0x, 0o, 0b, leading 0.
// Returns "" or Go's reason ("parse error", "value out of range").
template <typename Int>
std::string ParseInteger(std::string_view s, Int& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    if (std::is_unsigned_v<Int>) return "parse error";
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 1 && digits[0] == '0') {
    char c = static_cast<char>(digits[1] | 0x20);
    if (c == 'x') base = 16, digits.remove_prefix(2);
    else if (c == 'o') base = 8, digits.remove_prefix(2);
    else if (c == 'b') base = 2, digits.remove_prefix(2);
    else base = 8, digits.remove_prefix(1);
  }
  if (digits.empty()) return "parse error";
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return "parse error";
  if constexpr (std::is_unsigned_v<Int>) {
    out = static_cast<Int>(magnitude);
  } else {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) return "value out of range";
    out = negative ? static_cast<Int>(0 - magnitude) : static_cast<Int>(magnitude);
  }
  return "";
}

// Stores a flag's value into the options; returns "" or the reason it failed.
std::string SetFlag(const FlagDef& def, std::string_view value, Options& options) {
  std::string_view name = def.name;
  if (name == "test.v" && value == "test2json") {
    // What `go test -json` passes: verbose, with framing lines marked.
    options.verbose = options.test2json = true;
    return "";
  }
  if (def.type == FlagType::kBool) {
    std::optional<bool> b = ParseBool(value);
    if (!b) return "parse error";
    if (name == "test.v") options.test2json = false;
    if (name == "test.json") {
      options.json = *b;
      return "";
    }
    (name == "test.v" ? options.verbose : options.failfast) = *b;
    return "";
  }
  if (name == "test.run") options.run = value;
  else if (name == "test.skip") options.skip = value;
  else if (name == "test.shuffle") options.shuffle = value;
  else if (name == "test.junit") options.junit = value;
  else if (name == "test.list") options.list = value, options.list_given = true;
  else if (name == "test.count") return ParseInteger(value, options.count);
  else if (name == "test.parallel") return ParseInteger(value, options.parallel);
  else if (name == "test.timeout") {
    std::optional<std::int64_t> ns = ParseDuration(value);
    if (!ns) return "parse error";
    options.timeout_ns = *ns;
  }
  return "";
}

}  // namespace

std::string Usage(std::string_view program, int default_parallel) {
  std::string text = base::Sprintf("Usage of %s:\n", program);
  for (const FlagDef& def : kFlags) {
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
  const int default_parallel = options.parallel;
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

std::optional<std::int64_t> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ ; a bare "0" is allowed.
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    double ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},     {"us", 1e3},   {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
                                    {"ms", 1e6},   {"s", 1e9},    {"m", 60e9},        {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view number = s.substr(0, i);
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) return std::nullopt;
    total += std::strtod(std::string(number).c_str(), nullptr) * found->ns;
  }
  if (total > 9.2e18) return std::nullopt;
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return negative ? -ns : ns;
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
