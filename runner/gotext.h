// Text as Go's standard library reads it, for names and patterns that must
// come out exactly as a Go test binary would print or match them. Decoding,
// encoding and the printable-rune test are the formatter's (base/unicode.h:
// Go's replacement rule for bad UTF-8, Go's IsPrint from Unicode 15.0.0);
// this adds the escapes of strconv.QuoteRune.
//
// Pure functions; safe from any thread.
#ifndef RUNNER_GOTEXT_H_
#define RUNNER_GOTEXT_H_

#include <string>

#include "base/unicode.h"

namespace runner::internal {

using base::AppendRune;
using base::DecodedRune;
using base::DecodeRune;
using base::IsPrint;
using base::kMaxRune;
using base::kRuneError;

// strconv.QuoteRune(r) without its quotes, for a rune that IsPrint rejects:
// "\a", "\x01", "\u200b", "\U000e0001".
std::string EscapeRune(char32_t r);

}  // namespace runner::internal

#endif  // RUNNER_GOTEXT_H_
