// A small JSON writer for the data a page embeds inside a <script> element.
// Strings go through the project's one escaper (base/json.h), in its page
// variant; this file only places brackets, keys and commas.
//
// Invariants:
//   (1) Every string is valid UTF-8 JSON: bytes that do not form UTF-8 become
//       U+FFFD, control characters are escaped.
//   (2) No output contains '<', '>', '&', U+2028 or U+2029 literally: they are
//       written as \u escapes, so embedded data can neither end the script
//       element ("</script>", "<!--") nor break a script that reads it.
//   (3) Commas are placed by the writer: callers only open, close and add.
//
// Thread-compatible: one writer per thread.
#ifndef RUNVIEW_JSON_H_
#define RUNVIEW_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runview::internal {

// Appends s as a JSON string literal, quotes included
// (base::AppendJsonString with JsonEscaping::kPage).
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // Containers. Key overloads add "key": first; call them inside an object.
  void BeginObject();
  void BeginObject(std::string_view key);
  void EndObject();
  void BeginArray();
  void BeginArray(std::string_view key);
  void EndArray();

  // Values in an array.
  void Value(std::string_view s);
  void Value(std::int64_t n);
  void Null();  // null: a place in an array that holds nothing
  // Members of an object.
  void Member(std::string_view key, std::string_view s);
  void Member(std::string_view key, const char* s) { Member(key, std::string_view(s)); }
  void Member(std::string_view key, std::int64_t n);
  void Member(std::string_view key, std::uint64_t n);
  void Member(std::string_view key, int n) { Member(key, static_cast<std::int64_t>(n)); }
  void Member(std::string_view key, bool b);

  // The text written so far; complete once every container is closed.
  const std::string& Text() const { return out_; }

 private:
  void separate();  // a comma unless this is the first item of its container
  void key(std::string_view k);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written into it yet
};

}  // namespace runview::internal

#endif  // RUNVIEW_JSON_H_
