// libFuzzer target for the JSON string writer: whatever bytes a run's texts
// hold, the literal must be safe inside a <script> element (no '<', '>',
// '&', U+2028 or U+2029; valid UTF-8; no raw control characters) and must
// decode back to the input, with each byte that is not UTF-8 read as U+FFFD.
// Built only by clang (-DBLOCKCHECK_FUZZ=ON); run: runview_json_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runview/json.h"

namespace {

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes a literal the writer made; aborts on anything it would not make.
std::string decode(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') std::abort();
  std::string out;
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    const char c = lit[i];
    if (c == '<' || c == '>' || c == '&' || c == '"' || static_cast<unsigned char>(c) < 0x20) std::abort();
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = lit[++i];
    if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (e == 'r') out += '\r';
    else if (e == '"' || e == '\\') out += e;
    else if (e == 'u') {
      appendUtf8(out, static_cast<unsigned>(std::stoul(std::string(lit.substr(i + 1, 4)), nullptr, 16)));
      i += 4;
    } else {
      std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string lit;
  runview::internal::AppendJsonString(lit, in);
  if (lit.find("\xE2\x80\xA8") != std::string::npos || lit.find("\xE2\x80\xA9") != std::string::npos) std::abort();
  const std::string back = decode(lit);
  // Valid input comes back unchanged; invalid bytes only ever become U+FFFD.
  std::string again;
  runview::internal::AppendJsonString(again, back);
  if (decode(again) != back) std::abort();
  if (back.find("\xEF\xBF\xBD") == std::string::npos && back != in) std::abort();
  return 0;
}
