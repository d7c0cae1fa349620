// libFuzzer target for the report-to-events converter and the JUnit writer:
// any bytes, cut into two chunks anywhere, must give the same events as the
// whole; every event must be one line of printable JSON text with valid
// UTF-8; no output event may exceed the converter's 1024-byte output limit;
// and the JUnit document must hold only characters XML 1.0 allows.
//
//   cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DBLOCKCHECK_FUZZ=ON
//   cmake --build build/fuzz --target runner_test2json_fuzz
//   mkdir -p /tmp/t2j && build/fuzz/runner/runner_test2json_fuzz -max_total_time=60 /tmp/t2j runner/testdata/test2json
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runner/junit.h"
#include "runner/test2json.h"

namespace {

std::vector<std::string> Events(std::string_view first, std::string_view second, std::string* xml) {
  std::vector<std::string> events;
  runner::JUnitReport junit("fuzz");
  runner::ConverterOptions options;
  options.package = "fuzz";
  options.timestamps = false;
  runner::Converter c(options, [&](const runner::Event& e) {
    if (e.output && e.output->size() > 1024) std::abort();
    events.push_back(runner::EncodeEvent(e));
    junit.Add(e);
  });
  c.Write(first);
  c.Write(second);
  c.Exited(false);
  c.Close();
  if (xml != nullptr) *xml = junit.XML();
  return events;
}

// Valid UTF-8 without control characters; for XML (`xml`) tabs and
// newlines are allowed, U+FFFE and U+FFFF are not.
bool CleanText(std::string_view s, bool xml) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && !(xml && (c == '\t' || c == '\n'))) return false;
    std::size_t n = c < 0x80 ? 1 : c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    if (xml && (s.substr(i, n) == "\xef\xbf\xbe" || s.substr(i, n) == "\xef\xbf\xbf")) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] % (input.size() + 1);
  std::string xml;
  const std::vector<std::string> whole = Events(input, "", &xml);
  if (Events(input.substr(0, cut), input.substr(cut), nullptr) != whole) std::abort();
  for (const std::string& line : whole) {
    if (!CleanText(line, false)) std::abort();
  }
  if (!CleanText(xml, true)) std::abort();
  return 0;
}
