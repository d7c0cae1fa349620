/*
 * Keeps an error as a pointer to a constant node of text and causes, so copies share the node and
 * a null pointer means no error.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string message) { return MakeWrapped(std::move(message), {}); }

Error MakeWrapped(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(message), std::move(causes)}));
}

const std::string& Error::Message() const {
  static const std::string kNil = "<nil>";  // immutable: safe to share
  return rep_ ? rep_->message : kNil;
}

Error Error::Cause() const { return rep_ && !rep_->causes.empty() ? rep_->causes.front() : Error(); }

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;  // immutable: safe to share
  return rep_ ? rep_->causes : kNone;
}

// Searches depth first by node address, this error before its causes; when either side is empty,
// only two empty ones match.
bool Error::Is(const Error& target) const {
  if (!rep_ || !target.rep_) return rep_ == target.rep_;
  if (rep_ == target.rep_) return true;
  for (const Error& cause : rep_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

}  // namespace base
