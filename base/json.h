// JSON string literals, the one escaper for every JSON this project writes
// by hand: the runner's event stream and the data a page embeds. The
// explorer's results files are written and read back by a JSON library,
// whose own escaping they keep (they are parsed, never placed in a page).
//
//   (1) The literal is valid UTF-8 JSON whatever the bytes: a byte that does
//       not begin a well-formed UTF-8 sequence becomes \ufffd.
//   (2) '<', '>', '&', U+2028 and U+2029 are never written literally, so the
//       text can sit inside an HTML <script> element (it cannot close the
//       element or open a comment) and in script source of any age.
//   (3) JsonEscaping::kGo is byte for byte what Go's encoding/json writes
//       (with its default HTML escaping): the event stream of `go test -json`
//       must be reproducible exactly. JsonEscaping::kPage also escapes DEL
//       and writes every other control character as \u00XX, so a page's
//       data holds printable characters and the short escapes \n, \t and
//       \r only.
//
// Thread-safe: pure functions.
#ifndef BASE_JSON_H_
#define BASE_JSON_H_

#include <string>
#include <string_view>

namespace base {

enum class JsonEscaping {
  kGo,    // Go's encoding/json: \b and \f short escapes, DEL as is
  kPage,  // for a page's embedded data: \u0008, \u000c, \u007f
};

// Appends s as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping = JsonEscaping::kGo);

}  // namespace base

#endif  // BASE_JSON_H_
