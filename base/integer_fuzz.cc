// libFuzzer target for the integer parsers and the --shard I/N flag built
// on them. Properties, for any bytes: nothing crashes or overflows; a
// decimal the strict parser accepts is exactly what Go's ParseInt reads
// (which also takes '+'), prints back to the same value, and is refused
// with a range error by every narrower type it does not fit; ParseBounded
// accepts exactly the in-range values and names them in its one message;
// a shard the flag parser accepts has 0 <= index < total and reads back
// from "I/N".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/integer.h"
#include "base/shard.h"

namespace {

// A broken property: libFuzzer keeps the input that did it.
void check(bool ok) {
  if (!ok) std::abort();
}

// The strict decimal parser against Go's, a narrower type and ParseBounded.
void decimalProperties(std::string_view text) {
  std::int64_t strict = 0;
  const base::NumError e = base::ParseDecimal(text, strict);
  std::int64_t go = 0;
  const base::NumError goErr = base::ParseInt64(text, 10, go);
  if (e == base::NumError::kNone) {
    check(goErr == base::NumError::kNone && go == strict);
    std::int64_t again = 0;
    check(base::ParseDecimal(base::Sprintf("%d", strict), again) == base::NumError::kNone && again == strict);
    int narrow = 0;
    const base::NumError narrowErr = base::ParseDecimal(text, narrow);
    const bool fits = strict >= INT32_MIN && strict <= INT32_MAX;
    check(fits ? narrowErr == base::NumError::kNone && narrow == strict : narrowErr == base::NumError::kRange);
  } else if (text.empty() || text[0] != '+') {
    check(goErr == e);  // the same verdict but for the sign Go also takes
  }

  std::int64_t bounded = 0;
  const base::Error err = base::ParseBounded<std::int64_t>("--n", text, -100, 100, bounded);
  const bool in_range = e == base::NumError::kNone && strict >= -100 && strict <= 100;
  check(!err == in_range);
  if (err) check(err.Message() == base::Sprintf("invalid --n %q: want an integer from -100 to 100", text));
  std::uint64_t u = 0;
  const base::Error uerr = base::ParseBounded<std::uint64_t>("--u", text, 0, 100, u);
  check(!uerr == (in_range && strict >= 0 && text[0] != '-'));

  std::uint64_t any = 0;
  const base::NumError anyErr = base::ParseUint64(text, 0, any);
  check(anyErr == base::NumError::kNone || anyErr == base::NumError::kSyntax || anyErr == base::NumError::kRange);
}

// A shard the flag accepts is in range and reads back from "I/N".
void shardProperties(std::string_view text) {
  auto [shard, err] = base::ParseShardFlag(text);
  if (err) return;
  check(shard.index >= 0 && shard.index < shard.total);
  auto [again, againErr] = base::ParseShardFlag(base::Sprintf("%d/%d", shard.index, shard.total));
  check(!againErr && again.index == shard.index && again.total == shard.total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decimalProperties(text);
  shardProperties(text);
  return 0;
}
