// libFuzzer target: the command line from arbitrary bytes. The input is
// split at NUL bytes into arguments and parsed as a test binary's flags.
// Properties: parsing never crashes; an exit carries status 0 (help) or 2
// (a bad flag, with the usage text); what was accepted compiles or yields
// Go's error; every duration the parser accepts prints back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runner::internal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"prog"};
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    args.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  Options options;
  options.parallel = 4;
  const ParseResult parsed = ParseFlags(static_cast<int>(argv.size()), argv.data(), options);
  if (parsed.outcome == ParseResult::Outcome::kExit) {
    Require(parsed.status == 0 || parsed.status == 2);
    Require(parsed.stderr_text.find("Usage of prog:\n") != std::string::npos);
    return 0;
  }
  Require(parsed.status == 0 && parsed.stderr_text.empty());
  Require(options.list_given == !options.list.empty());
  Require(!options.test2json || options.verbose);

  // What the runner does next with the accepted values.
  std::string error;
  if (Matcher::New(options.run, options.skip, &error) == nullptr) {
    Require(error.find("of -test.") != std::string::npos && error.find("error parsing regexp: ") != std::string::npos);
  }
  std::int64_t seed = 0;
  (void)ParseDecimalInt64(options.shuffle, seed);  // any answer is fine; it must not crash
  Require(ParseDuration(FormatDuration(options.timeout_ns)) == options.timeout_ns);

  // Each argument as a duration: accepted ones round-trip exactly.
  for (const std::string& a : args) {
    std::string why;
    if (const std::optional<std::int64_t> ns = ParseDuration(a, &why)) {
      Require(ParseDuration(FormatDuration(*ns)) == *ns);
    } else {
      Require(why.rfind("time: ", 0) == 0);
    }
  }
  return 0;
}
