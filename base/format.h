// Go-style message formatting: Sprintf with the verbs %v %+v %s %d %t %q %w
// (plus %x %X %f %e %g %c and width, precision and the - + # 0 flags), so that
// every scenario message and model error reads the way protocol engineers
// already know from Go tools.
//
// Values are passed as-is and printed by kind:
//   (1) strings and anything convertible to std::string_view print unchanged;
//   (2) integers in decimal, booleans as true/false, floats like Go's %v;
//   (3) a type with a `String()` member, or an enum with an ADL `String(e)`,
//       prints that text for %v, %s and %q (an enum still prints its number
//       for %d);
//   (4) base::Error prints its message, or "<nil>" when it holds no error;
//   (5) ranges print as [a b c]; maps as map[k:v ...] in ascending key order,
//       also when the map itself is unordered;
//   (6) records opt in with an ADL function `FormatFields(const R&)` that
//       returns base::Fields("Name", r.Name, ...); they print as {v1 v2} and,
//       under %+v, as {Name:v1 Name:v2}. The verb applies to each element.
// A verb that does not fit the value prints Go's "%!d(string=x)" form, a
// missing value "%!d(MISSING)", a surplus one "%!(EXTRA type=value)".
//
// Thread-safe: formatting reads its arguments and touches no shared state.
#ifndef BASE_FORMAT_H_
#define BASE_FORMAT_H_

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Error;

// One parsed placeholder ("ph" in the code): verb, flags, width and precision
// (-1 when absent).
struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+': sign of numbers
  bool plus_v = false; // %+v: records print their field names
  bool minus = false;  // '-': pad on the right
  bool sharp = false;  // '#'
  bool space = false;  // ' '
  bool zero = false;   // '0': pad numbers with zeros
  int width = -1;
  int precision = -1;
};

class Arg;

// The field list of a record, built by base::Fields in the record's
// FormatFields function. Holds pointers: valid while the record lives.
struct Field;
using FieldList = std::vector<Field>;

namespace internal {

void FormatBool(std::string& out, bool v, const FormatSpec& ph);
void FormatSigned(std::string& out, std::int64_t v, std::string_view type_name, const FormatSpec& ph);
void FormatUnsigned(std::string& out, std::uint64_t v, std::string_view type_name, const FormatSpec& ph);
void FormatFloat(std::string& out, double v, const FormatSpec& ph);
void FormatString(std::string& out, std::string_view v, const FormatSpec& ph);
void FormatError(std::string& out, const Error& v, const FormatSpec& ph);
void FormatFieldList(std::string& out, const FieldList& fields, const FormatSpec& ph);
void BadVerb(std::string& out, std::string_view type_name, const Arg& value, const FormatSpec& ph);
// Pads `text` (already formatted) to the ph's width.
void Pad(std::string& out, std::string_view text, const FormatSpec& ph);

template <typename V>
concept HasStringMember = requires(const V& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <typename V>
concept HasStringFunction = std::is_enum_v<V> && requires(const V& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};
template <typename V>
concept HasFields = requires(const V& v) {
  { FormatFields(v) } -> std::same_as<FieldList>;
};
template <typename V>
concept MapLike = std::ranges::range<V> && requires { typename V::key_type; typename V::mapped_type; };

template <typename V>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<V, char>) return "int8";
  if constexpr (std::is_signed_v<V>) {
    if constexpr (sizeof(V) == 1) return "int8";
    if constexpr (sizeof(V) == 2) return "int16";
    if constexpr (sizeof(V) == 4) return "int";
    return "int64";
  } else {
    if constexpr (sizeof(V) == 1) return "uint8";
    if constexpr (sizeof(V) == 2) return "uint16";
    if constexpr (sizeof(V) == 4) return "uint32";
    return "uint64";
  }
}

template <typename V>
void FormatValue(std::string& out, const V& v, const FormatSpec& ph);

}  // namespace internal

// A type-erased reference to one value passed to a formatting call. It points
// at the caller's value, so it lives only as long as the call's arguments.
class Arg {
 public:
  template <typename V>
  Arg(const V& v)  // NOLINT: implicit by design, so callers pass values as-is.
      : value_(static_cast<const void*>(&v)), format_(&Thunk<V>) {
    if constexpr (std::is_same_v<V, Error>) error_ = &v;
  }

  void Format(std::string& out, const FormatSpec& ph) const { format_(out, value_, ph); }
  // The error this argument holds, or nullptr when it is not an error value.
  const Error* error() const { return error_; }

 private:
  template <typename V>
  static void Thunk(std::string& out, const void* value, const FormatSpec& ph) {
    internal::FormatValue(out, *static_cast<const V*>(value), ph);
  }

  const void* value_;
  void (*format_)(std::string&, const void*, const FormatSpec&);
  const Error* error_ = nullptr;
};

struct Field {
  std::string_view name;
  Arg value;
};

// Builds a record's field list from alternating names and values, in
// declaration order: base::Fields("LSN", w.LSN, "Block", w.Block).
inline FieldList Fields() { return {}; }
template <typename V, typename... Rest>
FieldList Fields(std::string_view name, const V& value, const Rest&... rest) {
  FieldList list{Field{name, Arg(value)}};
  if constexpr (sizeof...(Rest) > 0) {
    FieldList tail = Fields(rest...);
    list.insert(list.end(), tail.begin(), tail.end());
  }
  return list;
}

// Formats `format` with `args`. When `wrapped` is not null, every error passed
// to a %w verb is appended to it (this is how Errorf keeps causes).
std::string FormatArgs(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped = nullptr);

// Appends the values in %v form, separated by single blanks (Go's Sprintln
// without the newline): the message of a plain failure or log line.
std::string JoinValues(std::span<const Arg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return FormatArgs(format, list);
  }
}

// Go's %q of a string: double-quoted with Go escapes.
std::string Quote(std::string_view s);

namespace internal {

template <typename V>
void FormatRange(std::string& out, const V& range, const FormatSpec& ph) {
  std::string text = "[";
  bool first = true;
  for (const auto& element : range) {
    if (!first) text += ' ';
    first = false;
    FormatSpec inner = ph;
    inner.width = -1;
    FormatValue(text, element, inner);
  }
  text += ']';
  Pad(out, text, ph);
}

template <typename V>
void FormatMap(std::string& out, const V& map, const FormatSpec& ph) {
  std::vector<const typename V::value_type*> entries;
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  FormatSpec inner = ph;
  inner.width = -1;
  std::string text = "map[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ' ';
    FormatValue(text, entries[i]->first, inner);
    text += ':';
    FormatValue(text, entries[i]->second, inner);
  }
  text += ']';
  Pad(out, text, ph);
}

template <typename V>
void FormatValue(std::string& out, const V& v, const FormatSpec& ph) {
  if constexpr (std::is_same_v<V, bool>) {
    FormatBool(out, v, ph);
  } else if constexpr (std::is_same_v<V, Error>) {
    FormatError(out, v, ph);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    FormatString(out, std::string_view(v), ph);
  } else if constexpr (HasStringMember<V>) {
    FormatString(out, std::string_view(v.String()), ph);
  } else if constexpr (HasStringFunction<V>) {
    if (ph.verb == 'v' || ph.verb == 's' || ph.verb == 'q') {
      FormatString(out, std::string_view(String(v)), ph);
    } else {
      FormatValue(out, static_cast<std::underlying_type_t<V>>(v), ph);
    }
  } else if constexpr (std::is_enum_v<V>) {
    FormatValue(out, static_cast<std::underlying_type_t<V>>(v), ph);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    FormatSigned(out, static_cast<std::int64_t>(v), IntTypeName<V>(), ph);
  } else if constexpr (std::is_integral_v<V>) {
    FormatUnsigned(out, static_cast<std::uint64_t>(v), IntTypeName<V>(), ph);
  } else if constexpr (std::is_floating_point_v<V>) {
    FormatFloat(out, static_cast<double>(v), ph);
  } else if constexpr (HasFields<V>) {
    FormatFieldList(out, FormatFields(v), ph);
  } else if constexpr (MapLike<V>) {
    FormatMap(out, v, ph);
  } else if constexpr (std::ranges::range<V>) {
    FormatRange(out, v, ph);
  } else if constexpr (requires { v.first; v.second; }) {
    FormatFieldList(out, Fields("first", v.first, "second", v.second), ph);
  } else {
    static_assert(sizeof(V) == 0, "no text form for this type: give it String() or FormatFields()");
  }
}

}  // namespace internal
}  // namespace base

#endif  // BASE_FORMAT_H_
