// What makes two failing seeds "the same failure": a signature is the failure
// text with its numbers masked, so that seeds which hit one bug at different
// LSNs, times or steps fall into one group, plus the class of the failure.
// Also the trace hash that the determinism check compares.
//
// Invariants:
//   (1) Mask is idempotent and keeps every character that is not part of a
//       free-standing number, so node ids such as "r1" survive.
//   (2) Fnv1a64 is the 64-bit FNV-1a hash: the same bytes give the same value
//       on every compiler and platform.
//
// Thread-safe: pure functions and plain values.
#ifndef EXPLORE_SIGNATURE_H_
#define EXPLORE_SIGNATURE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/string_enum.h"

namespace explore {

// The kind of a failure; its text appears in reports and JSON records.
struct FailureClass : base::StringEnum<FailureClass> {
  using StringEnum::StringEnum;
  // A safety invariant of the model was found broken.
  static const FailureClass InvariantViolation;
  // The model refused a step the walk asked for (its operation returned an
  // error and ended the run): not a broken property.
  static const FailureClass StepRefusal;
  // Two runs of one seed left different traces.
  static const FailureClass Determinism;
  // Once faults stopped, the run did not get anywhere (the progress check):
  // a write that never commits, a barrier never answered, a replica that
  // neither converges nor escalates.
  static const FailureClass Stall;
};
inline const FailureClass FailureClass::InvariantViolation{"invariant violation"};
inline const FailureClass FailureClass::StepRefusal{"step refusal"};
inline const FailureClass FailureClass::Determinism{"determinism"};
inline const FailureClass FailureClass::Stall{"stall"};

// The class named by text, which must be one of the four above: a file or a
// record naming another (a typo, a class of a newer build) is an error, never
// a class of its own that nothing treats as a refusal or a stall.
std::pair<FailureClass, base::Error> ParseFailureClass(std::string_view text);

// One group of failures.
struct Signature {
  FailureClass Class;
  std::string Text;  // the failure text with numbers masked

  friend bool operator==(const Signature&, const Signature&) = default;
  // Whether a failure of this signature breaks a property: anything but a
  // refused step.
  bool BreaksProperty() const { return !(Class == FailureClass::StepRefusal); }
  // "<class>: <text>", as reports print it.
  std::string String() const;
};

// text with every decimal number that does not continue a word replaced by
// "N" ("lsn 12" -> "lsn N", "t=40" -> "t=N", "r1" stays), and the contents
// of every block state "map[...]" replaced by "..." (a state's size varies
// with the seed as much as its numbers do).
std::string Mask(std::string_view text);

// 64-bit FNV-1a, continuing from `hash` (start with kFnvOffset).
inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t hash = kFnvOffset);

}  // namespace explore

#endif  // EXPLORE_SIGNATURE_H_
