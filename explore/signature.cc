/*
 * Reduces failure texts to a form in which like failures compare equal, and folds bytes into a
 * running 64-bit hash. Mask does the reduction in one pass from the left, copying whatever it does
 * not replace.
 */
#include "explore/signature.h"

#include <cctype>

namespace explore {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

std::pair<FailureClass, base::Error> ParseFailureClass(std::string_view text) {
  for (const FailureClass* c : {&FailureClass::InvariantViolation, &FailureClass::StepRefusal,
                                &FailureClass::Determinism, &FailureClass::Stall}) {
    if (c->String() == text) return {*c, base::Error()};
  }
  return {FailureClass(),
          base::Errorf("unknown failure class %q (want \"invariant violation\", \"step refusal\", \"determinism\" "
                       "or \"stall\")",
                       text)};
}

std::string Signature::String() const { return Class.String() + ": " + Text; }

std::string Mask(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 4) == "map[") {
      // Block states never nest, so the first ']' closes this one.
      const std::size_t close = text.find(']', i);
      // With no closing bracket the text is treated as ordinary: "map[unclosed 7" becomes
      // "map[unclosed N".
      if (close != std::string_view::npos) {
        out += "map[...]";
        i = close + 1;
        continue;
      }
    }
    const char c = text[i];
    // The test looks back at the input, not at out, so a digit after a letter, underscore or digit
    // is copied. In "r12" the '1' follows 'r' and the '2' follows '1', so both stay, while "p-5"
    // gives "p-N".
    if (isDigit(c) && (i == 0 || !(isWordChar(text[i - 1]) || isDigit(text[i - 1])))) {
      while (i < text.size() && isDigit(text[i])) ++i;
      out += 'N';
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace explore
