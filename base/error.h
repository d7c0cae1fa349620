// Error values: the one way a model operation reports failure. An Error is
// either empty (no error, Go's nil) or carries a fixed message and, when it was
// made by Errorf with %w, the errors it wraps, so a caller can ask whether a
// given error is somewhere in the chain (Is) or walk it (Cause).
//
// Errors are immutable and cheap to copy (a shared pointer to the message).
// Two errors are the same error when they share one origin: copies of one
// Error compare equal under Is, two errors with equal text do not.
//
// An Error cannot be dropped by accident: the type is [[nodiscard]], so a call
// whose error is not looked at does not compile.
//
// Thread-safe: an Error never changes after it is made.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace base {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // An error with the given message and no cause (Go's errors.New).
  static Error New(std::string message);

  // True when an error is present.
  explicit operator bool() const { return rep_ != nullptr; }

  // The full message, causes included; "<nil>" for no error.
  const std::string& Message() const;

  // The first wrapped error, or no error.
  Error Cause() const;
  // Every error wrapped by %w, in the order of the verbs.
  const std::vector<Error>& Causes() const;

  // True when `target` is this error or is wrapped, at any depth, by it.
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  friend Error MakeWrapped(std::string message, std::vector<Error> causes);

  std::shared_ptr<const Rep> rep_;
};

// Internal to Errorf.
Error MakeWrapped(std::string message, std::vector<Error> causes);

// Formats like Sprintf; every error given to a %w verb becomes a cause of the
// result (Go's fmt.Errorf).
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<Error> causes;
  std::string message;
  if constexpr (sizeof...(A) == 0) {
    message = FormatArgs(format, {}, &causes);
  } else {
    const Arg list[] = {Arg(args)...};
    message = FormatArgs(format, list, &causes);
  }
  return MakeWrapped(std::move(message), std::move(causes));
}

}  // namespace base

#endif  // BASE_ERROR_H_
