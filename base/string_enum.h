// String enumerations: states, event kinds, reasons and the like, whose exact
// texts are part of the output (errors, traces, scenario messages). Each
// enumeration is its own type, so a State cannot be passed where an Action is
// expected, yet any text can be held (a record may carry a value outside the
// listed ones, such as the empty state of an all-zero record).
//
// Define one with CRTP and its values as static members, each once:
//   struct State : base::StringEnum<State> {
//     using StringEnum::StringEnum;
//     static const State InSync;  // current with the primary
//   };
//   inline const State State::InSync{"InSync"};
//
// Values format as their text under %v, %s and %q (base/format.h).
#ifndef BASE_STRING_ENUM_H_
#define BASE_STRING_ENUM_H_

#include <compare>
#include <functional>
#include <string>
#include <string_view>

namespace base {

template <typename Derived>
class StringEnum {
 public:
  StringEnum() = default;
  explicit StringEnum(std::string_view text) : text_(text) {}

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Derived& a, const Derived& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) { return a.text_ <=> b.text_; }

 private:
  std::string text_;
};

}  // namespace base

// Lets string enumerations key unordered maps.
template <typename E>
  requires std::is_base_of_v<base::StringEnum<E>, E>
struct std::hash<E> {
  std::size_t operator()(const E& e) const noexcept { return std::hash<std::string>{}(e.String()); }
};

#endif  // BASE_STRING_ENUM_H_
