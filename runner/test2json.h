// Test events: the stream that `go test -json` prints, made from a verbose
// report. Tools that read Go test results (gotestsum --raw-command, CI
// annotators, IDEs) read it unchanged, so our programs need no Go.
//
// A Converter takes the bytes of a verbose report (-test.v, or
// -test.v=test2json, whose framing lines begin with the ^V marker) in chunks
// of any size and emits one Event per output line, per state change
// (start, run, pause, cont) and per result (pass, fail, skip), as current
// Go's test2json does:
//   - "=== NAME  X" lines only name who prints next: no event, no output;
//   - a result line "--- PASS: X (0.01s)" is held until every deeper result
//     under it was emitted, so nested results come out innermost first;
//   - a pause's output precedes its event, every other event precedes its
//     own line's output;
//   - indented lines with no framing belong to the result at that depth;
//   - a marked result line is never held under another (it is printed as
//     its scenario ends): its indentation is only text;
//   - once a framing line has come with the marker, only marked lines are
//     framing: a scenario that logs "--- FAIL" is not mistaken for one;
//   - a line that begins with a benchmark name and a tab comes out as two
//     output events, the name and tab first, however the bytes were cut;
//   - lines longer than 1024 bytes are split at UTF-8 boundaries into
//     several output events; the final package event follows Close.
//
// Invariants:
//   (1) Every byte written reaches exactly one output event, in order,
//       except "=== NAME" lines.
//   (2) Result events come in the nesting order of the report: a child's
//       before its parent's.
//   (3) The events do not depend on how the bytes were cut into chunks.
//   (4) Nothing depends on the wall clock except Time and the final Elapsed,
//       both drawn from ConverterOptions::now.
//
// Threads: a Converter is single-threaded; its sink runs on the caller's
// thread, inside Write and Close.
#ifndef RUNNER_TEST2JSON_H_
#define RUNNER_TEST2JSON_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// One event of the stream, with test2json's field names and meanings.
struct Event {
  std::string time;              // Time: RFC3339Nano; "" leaves it out
  std::string action;            // Action: start, run, pause, cont, output, pass, fail, skip (, bench, attr)
  std::string package;           // Package: the program's name
  std::string test;              // Test: full scenario name; "" for the whole program
  std::optional<double> elapsed; // Elapsed: seconds, on results
  std::optional<std::string> output;  // Output: one line (or a piece of a long one), newline kept
  std::string key, value;        // Key, Value: only on "attr" events
};

// The event as one JSON object, fields in test2json's order, empty ones left
// out, text escaped as Go's encoding/json escapes it (HTML-safe, invalid
// UTF-8 as U+FFFD). No trailing newline.
std::string EncodeEvent(const Event& event);

// Go's JSON form of a float64: shortest round-trip digits, exponent form
// below 1e-6 and from 1e21.
std::string FormatJSONNumber(double value);

// Go's time.RFC3339Nano: "2006-01-02T15:04:05.999999999Z07:00", trailing
// zeros of the fraction dropped; `utc_offset_s` 0 prints "Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point when, int utc_offset_s);

struct ConverterOptions {
  std::string package;  // the program's name, on every event
  // Time on every event and Elapsed on results, as `go test -json` asks
  // (go tool test2json's -t).
  bool timestamps = true;
  bool utc = false;  // Time in UTC rather than the local zone
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class Converter {
 public:
  // Emits the "start" event at once.
  Converter(ConverterOptions options, std::function<void(const Event&)> sink);
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Feeds report bytes; chunks may split lines anywhere.
  void Write(std::string_view bytes);
  // How the program ended: a zero status is a pass (unless the report was a
  // whole-program skip), anything else a fail, whatever the report said.
  void Exited(bool ok);
  // Flushes partial lines and emits the final program event (pass, fail or
  // skip, with the run's Elapsed rounded to the millisecond) when the
  // report ended with PASS/FAIL or Exited was called. Call once.
  void Close();

 private:
  // Splits a byte stream into lines (and pieces of over-long lines).
  class LineBuffer {
   public:
    using Callback = std::function<void(std::string_view)>;
    LineBuffer(std::size_t capacity, Callback line, Callback part)
        : capacity_(capacity), line_(std::move(line)), part_(std::move(part)) {}
    void Write(std::string_view bytes);
    void Flush();

   private:
    std::size_t capacity_;
    std::string buffer_;
    bool mid_ = false;  // inside a line that was already passed on in pieces
    Callback line_, part_;
  };

  void HandleInputLine(std::string_view line);
  void FlushReport(std::size_t depth);
  void WriteOutputEvent(std::string_view text);
  void WriteEvent(Event event);

  ConverterOptions options_;
  std::function<void(const Event&)> sink_;
  std::chrono::system_clock::time_point start_;
  std::string test_name_;        // who the next output belongs to
  std::vector<Event> report_;    // held results, one per nesting level
  std::string result_;           // the program's result, once known
  bool need_marker_ = false;     // only ^V lines are framing from now on
  LineBuffer output_;
  LineBuffer input_;
};

}  // namespace runner

#endif  // RUNNER_TEST2JSON_H_
