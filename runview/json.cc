/*
 * Builds JSON text in one string as calls arrive, with a stack of flags, one per open container,
 * deciding where commas go. Array items call separate() themselves, while object members reach it
 * through key(). Each Begin needs its matching End, as closing pops the flag that opening pushed.
 */
#include "runview/json.h"

#include "base/json.h"

namespace runview::internal {

void AppendJsonString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, base::JsonEscaping::kPage);
}

// Does nothing at top level. In an array of 1, 2, 3 the first call only clears the flag; the next
// two add commas.
void JsonWriter::separate() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JsonWriter::key(std::string_view k) {
  separate();
  AppendJsonString(out_, k);
  out_ += ':';
}

void JsonWriter::BeginObject() {
  // Runs before the push, so the comma goes by the parent's flag.
  separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::BeginObject(std::string_view k) {
  key(k);
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::BeginArray(std::string_view k) {
  key(k);
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Value(std::string_view s) {
  separate();
  AppendJsonString(out_, s);
}

void JsonWriter::Value(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
}

void JsonWriter::Null() {
  separate();
  out_ += "null";
}

void JsonWriter::Member(std::string_view k, std::string_view s) {
  key(k);
  AppendJsonString(out_, s);
}

void JsonWriter::Member(std::string_view k, std::int64_t n) {
  key(k);
  out_ += std::to_string(n);
}

void JsonWriter::Member(std::string_view k, std::uint64_t n) {
  key(k);
  // A script reads numbers as doubles, exact only up to 2^53 - 1; larger ones
  // go as text so the page shows them digit for digit.
  constexpr std::uint64_t kMaxExact = (std::uint64_t{1} << 53) - 1;
  // 9007199254740991 stays a number; 9007199254740992 is quoted.
  if (n > kMaxExact) {
    AppendJsonString(out_, std::to_string(n));
  } else {
    out_ += std::to_string(n);
  }
}

void JsonWriter::Member(std::string_view k, bool b) {
  key(k);
  out_ += b ? "true" : "false";
}

}  // namespace runview::internal
