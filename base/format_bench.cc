// Cost of formatting the messages scenarios print, each next to the C
// library's snprintf doing comparable work in the same run, so the figure to
// read is the ratio: Sprintf's time over its BM_Snprintf twin.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace base {
namespace {

struct Write {
  std::uint64_t LSN;
  std::uint64_t Block;
  std::string Note;
};
FieldList FormatFields(const Write& w) { return Fields("LSN", w.LSN, "Block", w.Block, "Note", w.Note); }

std::string Snprintf(const char* format, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A model error as scenarios report it: a string and an error's message.
void BM_SprintfMessage(benchmark::State& state) {
  const Error err = Error::New("fsmv2: invalid event Disconnect in state Lagging");
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("apply %s: %v", "Disconnect", err));
}
void BM_SnprintfMessage(benchmark::State& state) {
  const std::string err = "fsmv2: invalid event Disconnect in state Lagging";
  for (auto _ : state) benchmark::DoNotOptimize(Snprintf("apply %s: %s", "Disconnect", err.c_str()));
}

// Numbers with widths and flags, as in a trace line.
void BM_SprintfIntegers(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("t=%6d lsn=%-8d epoch=%#x", 123456, std::uint64_t{987654321}, 17));
  }
}
void BM_SnprintfIntegers(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Snprintf("t=%6d lsn=%-8lu epoch=%#x", 123456, 987654321ul, 17));
  }
}

// Shortest float text (%v); snprintf has no shortest form, %.17g is its
// nearest round-trip equivalent.
void BM_SprintfFloat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("%v %v", 0.1, 1234.5678));
}
void BM_SnprintfFloat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Snprintf("%.17g %.17g", 0.1, 1234.5678));
}

// A record under %+v; its baseline prints the same text field by field.
void BM_SprintfRecord(benchmark::State& state) {
  const Write w{42, 7, "tail"};
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("%+v", w));
}
void BM_SnprintfRecord(benchmark::State& state) {
  const Write w{42, 7, "tail"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Snprintf("{LSN:%lu Block:%lu Note:%s}", static_cast<unsigned long>(w.LSN),
                 static_cast<unsigned long>(w.Block), w.Note.c_str()));
  }
}

BENCHMARK(BM_SprintfMessage);
BENCHMARK(BM_SnprintfMessage);
BENCHMARK(BM_SprintfIntegers);
BENCHMARK(BM_SnprintfIntegers);
BENCHMARK(BM_SprintfFloat);
BENCHMARK(BM_SnprintfFloat);
BENCHMARK(BM_SprintfRecord);
BENCHMARK(BM_SnprintfRecord);

}  // namespace
}  // namespace base
