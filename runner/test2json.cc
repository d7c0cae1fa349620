#include "runner/test2json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/json.h"

namespace runner {
namespace {

// The framing marker of -test.v=test2json: ^V before every framing line.
constexpr char kMarker = '\x16';

// Input lines up to this size are parsed whole: any framing line we want to
// recognise, however deeply nested, fits. Output events carry at most
// kOutputBuffer bytes, so one huge log line does not make one huge event.
constexpr std::size_t kInputBuffer = 4096;
constexpr std::size_t kOutputBuffer = 1024;

// Framing lines that name a scenario after a fixed-width tag.
constexpr std::string_view kUpdates[] = {"=== RUN   ", "=== PAUSE ", "=== CONT  ", "=== NAME  ",
                                         "=== PASS  ", "=== FAIL  ", "=== SKIP  ", "=== ATTR  "};
// Result lines, possibly indented four blanks per nesting level.
constexpr std::string_view kReports[] = {"--- PASS: ", "--- FAIL: ", "--- SKIP: ", "--- BENCH: "};

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Position and width of the next line end in `b`: a newline (width 1), or
// a marker that does not begin `b` (width 0: it begins the next line).
std::pair<std::ptrdiff_t, std::size_t> IndexEOL(std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\n') return {static_cast<std::ptrdiff_t>(i), 1};
    if (b[i] == kMarker && i > 0) return {static_cast<std::ptrdiff_t>(i), 0};
  }
  return {-1, 0};
}

// A benchmark result line begins "BenchmarkX\t"; its timing arrives later,
// so the name is passed on before the line is complete. Only ASCII
// lower-case letters count as lower case after "Benchmark" here.
bool IsBenchmarkName(std::string_view b) {
  constexpr std::string_view kBenchmark = "Benchmark";
  if (!StartsWith(b, kBenchmark)) return false;
  if (b.size() == kBenchmark.size()) return true;
  char c = b[kBenchmark.size()];
  return !(c >= 'a' && c <= 'z');
}

// The longest prefix of `b` that does not end inside a UTF-8 sequence that
// may still complete.
std::size_t TrimUTF8(std::string_view b) {
  for (std::size_t i = 1; i < 4 && i <= b.size(); ++i) {
    auto c = static_cast<unsigned char>(b[b.size() - i]);
    if ((c & 0xc0) != 0x80) {
      if ((c & 0xe0) == 0xc0 && i < 2) return b.size() - i;
      if ((c & 0xf0) == 0xe0 && i < 3) return b.size() - i;
      if ((c & 0xf8) == 0xf0 && i < 4) return b.size() - i;
      break;
    }
  }
  return b.size();
}

int LocalOffset(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

// Go's Duration.Round(time.Millisecond).Seconds().
double RoundedSeconds(std::chrono::nanoseconds d) {
  constexpr std::int64_t kMs = 1000000;
  std::int64_t ns = d.count();
  std::int64_t r = ns % kMs;
  if (ns < 0) {
    r = -r;
    ns = r + r < kMs ? ns + r : ns - (kMs - r);
  } else {
    ns = r + r < kMs ? ns - r : ns + (kMs - r);
  }
  std::int64_t sec = ns / 1000000000;
  std::int64_t nsec = ns % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

Event Action(std::string action) {
  Event e;
  e.action = std::move(action);
  return e;
}

}  // namespace

std::string FormatJSONNumber(double value) {
  char buf[64];
  double abs = std::fabs(value);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (exponent) {
    // Go writes e-7, not e-07.
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point when, int utc_offset_s) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) frac += 1000000000, secs -= 1;
  std::time_t local = static_cast<std::time_t>(secs + utc_offset_s);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  if (utc_offset_s == 0) {
    out += 'Z';
  } else {
    int off = utc_offset_s < 0 ? -utc_offset_s : utc_offset_s;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", utc_offset_s < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::string EncodeEvent(const Event& e) {
  std::string out = "{";
  auto field = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  if (!e.time.empty()) field("Time"), base::AppendJsonString(out, e.time);
  field("Action"), base::AppendJsonString(out, e.action);
  if (!e.package.empty()) field("Package"), base::AppendJsonString(out, e.package);
  if (!e.test.empty()) field("Test"), base::AppendJsonString(out, e.test);
  if (e.elapsed) field("Elapsed"), out += FormatJSONNumber(*e.elapsed);
  if (e.output) field("Output"), base::AppendJsonString(out, *e.output);
  if (!e.key.empty()) field("Key"), base::AppendJsonString(out, e.key);
  if (!e.value.empty()) field("Value"), base::AppendJsonString(out, e.value);
  out += '}';
  return out;
}

void Converter::LineBuffer::Write(std::string_view b) {
  while (!b.empty()) {
    std::size_t m = std::min(capacity_ - buffer_.size(), b.size());
    buffer_.append(b.substr(0, m));
    b.remove_prefix(m);

    // Whole lines go on now. A line that begins with a benchmark name and a
    // tab goes on in two pieces, the name first: its figures arrive only
    // once the benchmark has run, and the name should show meanwhile. The
    // name is cut off whether or not the rest of the line has arrived yet,
    // so the events do not depend on where the input was cut.
    const std::string_view buf = buffer_;
    std::size_t i = 0;
    while (i < buf.size()) {
      // A marker always begins a line, even after a line passed on in pieces.
      if (mid_ && buf[i] == kMarker) mid_ = false;
      auto [j, width] = IndexEOL(buf.substr(i));
      if (!mid_) {
        const std::string_view line = buf.substr(i, j < 0 ? std::string_view::npos : static_cast<std::size_t>(j));
        if (std::size_t tab = line.find('\t'); tab != std::string_view::npos) {
          std::string_view name = line.substr(0, tab);
          while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
          if (IsBenchmarkName(name)) {
            part_(line.substr(0, tab + 1));
            mid_ = true;
            i += tab + 1;
            continue;
          }
        }
      }
      if (j < 0) break;
      std::size_t end = i + static_cast<std::size_t>(j) + width;
      if (mid_) {
        part_(buf.substr(i, end - i));
        mid_ = false;
      } else {
        line_(buf.substr(i, end - i));
      }
      i = end;
    }

    // A full buffer without a line end: pass on what is safe to split.
    if (i == 0 && buffer_.size() == capacity_) {
      std::size_t t = TrimUTF8(buffer_);
      part_(std::string_view(buffer_).substr(0, t));
      buffer_.erase(0, t);
      mid_ = true;
    }
    if (i > 0) buffer_.erase(0, i);
  }
}

void Converter::LineBuffer::Flush() {
  if (!buffer_.empty()) {
    std::string rest;
    rest.swap(buffer_);
    part_(rest);
  }
  mid_ = false;  // whatever comes next begins a line
}

Converter::Converter(ConverterOptions options, std::function<void(const Event&)> sink)
    : options_(std::move(options)),
      sink_(std::move(sink)),
      start_(options_.now()),
      output_(kOutputBuffer, [this](std::string_view s) { WriteOutputEvent(s); },
              [this](std::string_view s) { WriteOutputEvent(s); }),
      input_(kInputBuffer, [this](std::string_view s) { HandleInputLine(s); },
             [this](std::string_view s) { output_.Write(s); }) {
  WriteEvent(Action("start"));
}

void Converter::Write(std::string_view bytes) { input_.Write(bytes); }

void Converter::Exited(bool ok) {
  if (!ok) {
    result_ = "fail";
  } else if (result_ != "skip") {
    result_ = "pass";
  }
}

void Converter::Close() {
  input_.Flush();
  output_.Flush();
  if (result_.empty()) return;
  Event e = Action(result_);
  if (options_.timestamps) e.elapsed = RoundedSeconds(options_.now() - start_);
  WriteEvent(std::move(e));
}

void Converter::HandleInputLine(std::string_view line) {
  if (line.empty()) return;
  bool saw_marker = false;
  if (need_marker_ && line[0] != kMarker) {
    output_.Write(line);
    return;
  }
  if (line[0] == kMarker) {
    output_.Flush();
    saw_marker = true;
    line.remove_prefix(1);
  }

  std::string_view trim = line;
  if (EndsWith(trim, "\n")) {
    trim.remove_suffix(1);
    if (EndsWith(trim, "\r")) trim.remove_suffix(1);
  }
  // "=== NAME" of an empty name may have lost its trailing blanks.
  if (trim == "=== NAME") {
    line = "=== NAME  \n";
    trim = line.substr(0, line.size() - 1);
  }

  // The program's own verdict.
  if (trim == "PASS" || trim == "FAIL" || StartsWith(trim, "FAIL\t")) {
    FlushReport(0);
    test_name_.clear();
    need_marker_ = saw_marker;
    output_.Write(line);
    result_ = trim == "PASS" ? "pass" : "fail";
    return;
  }
  // A program with no scenarios at all, as go test reports it.
  if (StartsWith(line, "?   \t") && EndsWith(trim, "\t[no test files]") && report_.empty()) result_ = "skip";

  const std::string_view orig = line;
  bool action_colon = false;
  bool framing = false;
  std::size_t indent = 0;
  for (std::string_view magic : kUpdates) {
    if (StartsWith(line, magic)) framing = true;
  }
  if (!framing) {
    while (StartsWith(line, "    ")) line.remove_prefix(4), ++indent;
    for (std::string_view magic : kReports) {
      if (StartsWith(line, magic)) action_colon = framing = true;
    }
  }

  if (!framing) {
    // Indentation names the held result it belongs under; deeper than
    // anything held, it stays with whoever printed last.
    if (indent > 0 && indent <= report_.size()) test_name_ = report_[indent - 1].test;
    output_.Write(orig);
    return;
  }

  std::size_t i = 0;
  if (action_colon) i = line.find(':') + 1;
  if (i == 0) i = kUpdates[0].size();
  std::string action(TrimSpace(line.substr(4, i - 4)));
  if (!action.empty() && action.back() == ':') action.pop_back();
  std::transform(action.begin(), action.end(), action.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  std::string name(TrimSpace(line.substr(i)));

  Event e = Action(action);
  if (line[0] == '-') {
    if (std::size_t paren = name.find(" ("); paren != std::string::npos) {
      if (EndsWith(name, "s)")) {
        std::string_view number = std::string_view(name).substr(paren + 2, name.size() - paren - 4);
        if (!number.empty() && number[0] == '+') number.remove_prefix(1);
        double seconds = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
        if (ec == std::errc() && ptr == number.data() + number.size() && std::isfinite(seconds) &&
            options_.timestamps) {
          e.elapsed = seconds;
        }
      }
      name.resize(paren);
    }
    // A marked result is printed as its scenario ends, so nothing is held
    // under it: its indentation only shows the nesting.
    if (saw_marker) indent = 0;
    if (report_.size() < indent) {
      // Nested deeper than any scenario we know of: plain output.
      output_.Write(orig);
      return;
    }
    need_marker_ = saw_marker;
    FlushReport(indent);
    e.test = name;
    test_name_ = name;
    report_.push_back(std::move(e));
    output_.Write(orig);
    return;
  }
  if (action == "attr") {
    std::size_t space = name.find(' ');
    std::string rest = space == std::string::npos ? "" : name.substr(space + 1);
    if (space != std::string::npos) name.resize(space);
    std::size_t space2 = rest.find(' ');
    e.key = rest.substr(0, space2);
    e.value = space2 == std::string::npos ? "" : rest.substr(space2 + 1);
  }
  need_marker_ = saw_marker;
  FlushReport(0);
  test_name_ = name;
  if (action == "name") return;  // only says who prints next
  if (action == "pause") output_.Write(orig);
  WriteEvent(std::move(e));
  if (action != "pause") output_.Write(orig);
}

void Converter::FlushReport(std::size_t depth) {
  test_name_.clear();
  while (report_.size() > depth) {
    Event e = std::move(report_.back());
    report_.pop_back();
    WriteEvent(std::move(e));
  }
}

void Converter::WriteOutputEvent(std::string_view text) {
  Event e = Action("output");
  e.output = std::string(text);
  WriteEvent(std::move(e));
}

void Converter::WriteEvent(Event e) {
  e.package = options_.package;
  if (options_.timestamps) {
    auto now = options_.now();
    e.time = FormatRFC3339Nano(now, options_.utc ? 0 : LocalOffset(now));
  }
  if (e.test.empty()) e.test = test_name_;
  sink_(e);
}

}  // namespace runner
