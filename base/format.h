// Go-style message formatting: Sprintf prints what Go's fmt.Sprintf prints for
// the same format and values, so that every scenario message and model error
// reads the way protocol engineers already know from Go tools.
//
// Format strings follow Go's fmt: verbs %v %+v %#v %T %t %d %b %o %O %x %X %c
// %q %U %e %E %f %F %g %G %s %w and %%; flags + - # space 0; width and
// precision as numbers or * (taken from an integer argument; a negative width
// means -); explicit argument indexes %[2]d, %[1]*[2]d. Go's limit is 10^6,
// checked before each further digit: a written width or precision may reach
// 10^7, a longer one ends the format with %!(NOVERB), and one taken from *
// beyond ±10^6 prints %!(BADWIDTH) or %!(BADPREC).
//
// Values are passed as-is and print as the Go value they stand for:
//   (1) std::string, std::string_view, const char* and char arrays are Go
//       strings ("string"); bool is "bool"; float and double are "float32"
//       and "float64" (shortest digits under %v, exact digits for any
//       precision); integers print by width and signedness as int8, int16,
//       int (32-bit), int64, uint8, uint16, uint32, uint64; char32_t is
//       Go's rune (int32).
//   (2) A type with a `String()` member, or an enum with an ADL `String(e)`,
//       prints that text for %v %s %q %x %X (Go's Stringer); under other verbs
//       an enum prints its number, a String() type its text as a string.
//   (3) base::Error prints its message (Go's error); an empty Error is Go's
//       nil: "<nil>" under %v, "%!d(<nil>)" under other verbs, and "<nil>"
//       under any verb inside a record or range. Under a verb
//       that does not take an error, an error prints as Go prints the pointer
//       to its message record, "&{%!d(string=msg)}".
//   (4) Ranges print as [a b c], maps as map[k:v ...] in ascending key order,
//       also when the map itself is unordered; the verb, flags and width
//       apply to each element, as in Go. A range of uint8 is Go's []byte:
//       %s %q %x %X print its bytes as text.
//   (5) Records opt in with an ADL function `FormatFields(const R&)` that
//       returns base::Fields("Name", r.Name, ...); they print as {v1 v2},
//       under %+v as {Name:v1 Name:v2}, under %#v as pkg.R{Name:v1, Name:v2}.
//   (6) Where Go would print a type name (%T, %#v, %!verb(type=value),
//       %!(EXTRA type=value)) our own types are named "namespace.Type", the
//       way Go names "package.Type".
// A verb that does not fit the value prints Go's "%!d(string=x)" form, a
// missing value "%!d(MISSING)", a surplus one "%!(EXTRA int=5)", a bad
// argument index "%!d(BADINDEX)"; nothing is ever reported as a failure.
//
// Deliberate differences from Go, all where Go would print a memory address
// (which would make a run's output depend on more than its seed): %p prints
// "%!p(type=value)"; an error record shows only its message field.
//
// Thread-safe: formatting reads its arguments and touches no shared state.
#ifndef BASE_FORMAT_H_
#define BASE_FORMAT_H_

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Error;

// One parsed placeholder ("ph" in the code): Go's fmt flags.
//   (1) width and precision are -1 when absent, otherwise 0..10^7.
//   (2) plus_v and sharp_v replace plus and sharp under %v and %w.
struct FormatSpec {
  char32_t verb = 'v';
  bool plus = false;     // '+': sign of numbers; %+q: ASCII only
  bool plus_v = false;   // %+v: records print their field names
  bool sharp = false;    // '#': alternate forms (0x, 0, backquotes, ...)
  bool sharp_v = false;  // %#v: Go syntax
  bool minus = false;    // '-': pad on the right
  bool space = false;    // ' ': blank for an absent sign; % x spaces bytes
  bool zero = false;     // '0': pad on the left with zeros
  bool wrap_errors = false;  // %w is allowed (inside Errorf)
  bool erroring = false;     // printing the value of a bad verb: no Stringers, errors as records
  int width = -1;
  int precision = -1;
};

class Arg;

// The field list of a record, built by base::Fields in the record's
// FormatFields function. Holds pointers: valid while the record lives.
struct Field;
using FieldList = std::vector<Field>;

namespace internal {

// Go's name of a value's type, computed only when it is printed.
using TypeNameFn = std::string (*)();

// Leaves: each prints one value of a Go kind under ph, including Go's bad
// verb form, which names the type through `type`.
void FormatBool(std::string& out, bool v, const FormatSpec& ph, TypeNameFn type);
void FormatInteger(std::string& out, std::uint64_t v, bool is_signed, const FormatSpec& ph, TypeNameFn type);
// `bits` is 32 for a float, whose shortest form differs from a double's.
void FormatFloat(std::string& out, double v, int bits, const FormatSpec& ph, TypeNameFn type);
void FormatString(std::string& out, std::string_view v, const FormatSpec& ph, TypeNameFn type);
void FormatBytes(std::string& out, std::string_view bytes, const FormatSpec& ph, TypeNameFn type);
void FormatError(std::string& out, const Error& v, const FormatSpec& ph, int depth);
void FormatFieldList(std::string& out, const FieldList& fields, const FormatSpec& ph, TypeNameFn type, int depth);
// Go's "namespace.Type" for one of our own types.
std::string CxxTypeName(const std::type_info& type);
// Go's type name of an error value (it depends on how the error was made).
std::string ErrorTypeName(const Error& v);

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
concept PairLike = requires(const V& v) {
  v.first;
  v.second;
};
template <typename V>
concept StringLike = std::is_convertible_v<const V&, std::string_view>;
// Go's []byte: a contiguous range of one-byte unsigned integers.
template <typename V>
concept ByteRange = std::ranges::contiguous_range<V> && std::ranges::sized_range<V> &&
                    std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<V>>, unsigned char>;

template <typename V>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<V, char>) return "int8";
  if constexpr (std::is_same_v<V, char32_t>) return "int32";  // Go's rune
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
std::string GoTypeName() {
  if constexpr (std::is_same_v<V, bool>) {
    return "bool";
  } else if constexpr (StringLike<V>) {
    return "string";
  } else if constexpr (HasStringMember<V> || std::is_enum_v<V> || HasFields<V> || PairLike<V>) {
    return CxxTypeName(typeid(V));
  } else if constexpr (std::is_integral_v<V>) {
    return std::string(IntTypeName<V>());
  } else if constexpr (std::is_floating_point_v<V>) {
    return sizeof(V) == 4 ? "float32" : "float64";
  } else if constexpr (MapLike<V>) {
    return "map[" + GoTypeName<std::remove_cv_t<typename V::key_type>>() + "]" +
           GoTypeName<std::remove_cv_t<typename V::mapped_type>>();
  } else if constexpr (std::ranges::range<V>) {
    return "[]" + GoTypeName<std::remove_cv_t<std::ranges::range_value_t<V>>>();
  } else {
    return CxxTypeName(typeid(V));
  }
}

template <typename V>
void FormatValue(std::string& out, const V& v, const FormatSpec& ph, int depth);

}  // namespace internal

// A type-erased reference to one value passed to a formatting call. It points
// at the caller's value, so it lives only as long as the call's arguments.
class Arg {
 public:
  template <typename V>
  Arg(const V& v)  // NOLINT: implicit by design, so callers pass values as-is.
      : value_(static_cast<const void*>(&v)), ops_(&kOps<V>) {}

  // Prints the value under ph; depth is 0 for an argument of the call, more
  // for an element or field inside one.
  void Format(std::string& out, const FormatSpec& ph, int depth = 0) const { ops_->format(out, value_, ph, depth); }
  // Go's name of the value's type ("int", "[]string", "distsim.Write").
  std::string TypeName() const { return ops_->type_name(value_); }
  // The error this argument holds, or nullptr when it is not an error value.
  const Error* error() const { return ops_->is_error ? static_cast<const Error*>(value_) : nullptr; }
  // The value of an integer argument (Go's width and precision from *).
  std::optional<std::int64_t> Int() const { return ops_->as_int(value_); }

 private:
  struct Ops {
    void (*format)(std::string&, const void*, const FormatSpec&, int);
    std::string (*type_name)(const void*);
    std::optional<std::int64_t> (*as_int)(const void*);
    bool is_error;
  };

  template <typename V>
  static constexpr Ops kOps = {
      [](std::string& out, const void* value, const FormatSpec& ph, int depth) {
        internal::FormatValue(out, *static_cast<const V*>(value), ph, depth);
      },
      [](const void* value) -> std::string {
        if constexpr (std::is_same_v<V, Error>) {
          return internal::ErrorTypeName(*static_cast<const V*>(value));
        } else {
          (void)value;
          return internal::GoTypeName<V>();
        }
      },
      [](const void* value) -> std::optional<std::int64_t> {
        if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
          const V v = *static_cast<const V*>(value);
          if constexpr (std::is_unsigned_v<V> && sizeof(V) >= sizeof(std::int64_t)) {
            if (v > static_cast<V>(INT64_MAX)) return std::nullopt;
          }
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_enum_v<V>) {
          return static_cast<std::int64_t>(*static_cast<const V*>(value));
        } else {
          (void)value;
          return std::nullopt;
        }
      },
      std::is_same_v<V, Error>,
  };
  const void* value_;
  const Ops* ops_;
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

// Formats `format` with `args`. When `wrapped` is not null, %w is allowed and
// every error passed to it is appended to `wrapped` (this is how Errorf keeps
// causes); otherwise %w prints Go's bad-verb form.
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

// Go's strconv.Quote: double-quoted, with \" \\ \a \b \f \n \r \t \v, \xNN for
// invalid bytes and other controls, \uNNNN or \UNNNNNNNN for other runes that
// are not printable (base/unicode.h). With ascii_only (strconv.QuoteToASCII)
// every rune above U+007E is escaped too.
std::string Quote(std::string_view s, bool ascii_only = false);

// s with every control byte but tab and newline (0x00-0x1F, 0x7F) written as
// \xNN: a message that carries input prints whole (a NUL cuts nothing) and
// cannot move a terminal's cursor or forge a line.
std::string EscapeControlBytes(std::string_view s);

// Go's strconv.CanBackquote: s can be written as a raw `string` unchanged.
bool CanBackquote(std::string_view s);

namespace internal {

template <typename V>
void FormatRange(std::string& out, const V& range, const FormatSpec& ph, int depth) {
  if (ph.sharp_v) {
    out += GoTypeName<V>();
    out += '{';
  } else {
    out += '[';
  }
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ph.sharp_v ? ", " : " ";
    first = false;
    FormatValue(out, element, ph, depth + 1);
  }
  out += ph.sharp_v ? '}' : ']';
}

template <typename V>
void FormatMap(std::string& out, const V& map, const FormatSpec& ph, int depth) {
  std::vector<const typename V::value_type*> entries;
  entries.reserve(std::ranges::size(map));
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  if (ph.sharp_v) {
    out += GoTypeName<V>();
    out += '{';
  } else {
    out += "map[";
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ph.sharp_v ? ", " : " ";
    FormatValue(out, entries[i]->first, ph, depth + 1);
    out += ':';
    FormatValue(out, entries[i]->second, ph, depth + 1);
  }
  out += ph.sharp_v ? '}' : ']';
}

// Go hands a Stringer its String() text for the verbs that take a string.
inline bool StringerVerb(const FormatSpec& ph) {
  return !ph.sharp_v && !ph.erroring && (ph.verb == 'v' || ph.verb == 's' || ph.verb == 'x' || ph.verb == 'X' || ph.verb == 'q');
}

template <typename V>
void FormatValue(std::string& out, const V& v, const FormatSpec& ph, int depth) {
  constexpr TypeNameFn type = &GoTypeName<V>;
  if constexpr (std::is_same_v<V, bool>) {
    FormatBool(out, v, ph, type);
  } else if constexpr (std::is_same_v<V, Error>) {
    FormatError(out, v, ph, depth);
  } else if constexpr (StringLike<V>) {
    FormatString(out, std::string_view(v), ph, type);
  } else if constexpr (HasStringMember<V>) {
    FormatString(out, std::string_view(v.String()), ph, type);
  } else if constexpr (std::is_enum_v<V>) {
    if constexpr (HasStringFunction<V>) {
      if (StringerVerb(ph)) return FormatString(out, std::string_view(String(v)), ph, type);
    }
    using U = std::underlying_type_t<V>;
    FormatInteger(out, static_cast<std::uint64_t>(static_cast<U>(v)), std::is_signed_v<U>, ph, type);
  } else if constexpr (std::is_same_v<V, char32_t>) {
    // Go's rune is a signed 32-bit integer.
    FormatInteger(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))), true, ph,
                  type);
  } else if constexpr (std::is_integral_v<V>) {
    // Sign-extends a negative value, as Go's uint64(int64(v)).
    FormatInteger(out, static_cast<std::uint64_t>(v), std::is_signed_v<V>, ph, type);
  } else if constexpr (std::is_floating_point_v<V>) {
    FormatFloat(out, static_cast<double>(v), sizeof(V) == 4 ? 32 : 64, ph, type);
  } else if constexpr (HasFields<V>) {
    FormatFieldList(out, FormatFields(v), ph, type, depth);
  } else if constexpr (MapLike<V>) {
    FormatMap(out, v, ph, depth);
  } else if constexpr (ByteRange<V>) {
    const auto* data = reinterpret_cast<const char*>(std::ranges::data(v));
    FormatBytes(out, std::string_view(data, std::ranges::size(v)), ph, type);
  } else if constexpr (std::ranges::range<V>) {
    FormatRange(out, v, ph, depth);
  } else if constexpr (PairLike<V>) {
    FormatFieldList(out, Fields("first", v.first, "second", v.second), ph, type, depth);
  } else {
    static_assert(sizeof(V) == 0, "no text form for this type: give it String() or FormatFields()");
  }
}

}  // namespace internal
}  // namespace base

#endif  // BASE_FORMAT_H_
