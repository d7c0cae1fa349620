/*
 * Folds a stream of test events into per-scenario records and renders them as one XML document.
 * Add routes each event by its test name: a named one updates a case found through index_, an
 * unnamed one updates the program's own output and verdict. XML only reads that state, so it
 * reflects the events added so far and treats a case without a result as an error. Names and
 * output are stored raw and pass through EscapeXML only on rendering.
 */
#include "runner/junit.h"

#include <cstdint>

#include "base/format.h"
#include "base/unicode.h"

namespace runner {
namespace {

// XML 1.0's Char production.
bool IsXMLChar(std::uint32_t r) {
  return r == 0x9 || r == 0xa || r == 0xd || (r >= 0x20 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) ||
         (r >= 0x10000 && r <= 0x10ffff);
}

std::string Seconds(double s) { return base::Sprintf("%.3f", s); }

}  // namespace

std::string EscapeXML(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, n] = base::DecodeRune(text, i);
    // A properly encoded U+FFFD also decodes to kRuneError but is longer than one byte, so the
    // length tells it apart and it is copied as is.
    const bool invalid = rune == base::kRuneError && n == 1;  // a byte that is not UTF-8
    if (invalid || !IsXMLChar(rune)) {
      out += "\xef\xbf\xbd";  // U+FFFD
      // Each bad byte gets a replacement of its own: ed a0 80 yields three, while a well-formed
      // U+FFFE yields one.
      i += n;
      continue;
    }
    switch (rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&#34;" : "\""; break;
      // Attribute values lose literal line ends and tabs to normalisation.
      case '\n': out += attribute ? "&#xA;" : "\n"; break;
      // Escaped in text too, since XML parsers turn a literal carriage return into a line feed.
      case '\r': out += "&#xD;"; break;
      case '\t': out += attribute ? "&#x9;" : "\t"; break;
      default: out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

JUnitReport::Case& JUnitReport::CaseNamed(const std::string& name) {
  // emplace leaves an existing entry alone; for a new name, the size taken before push_back is the
  // position the case will get. The returned reference holds only until the next push_back.
  auto [it, inserted] = index_.emplace(name, cases_.size());
  if (inserted) cases_.push_back(Case{name, "", "", 0});
  return cases_[it->second];
}

void JUnitReport::Add(const Event& e) {
  // 19 characters cover "2025-12-06T05:46:40", dropping any fraction and zone.
  if (timestamp_.empty() && e.time.size() >= 19) timestamp_ = e.time.substr(0, 19);
  const bool result = e.action == "pass" || e.action == "fail" || e.action == "skip";
  if (e.test.empty()) {
    if (e.output) output_ += *e.output;
    if (result) {
      result_ = e.action;
      elapsed_s_ = e.elapsed.value_or(0);
    }
    return;
  }
  if (e.action == "run") {
    // Run again (-test.count): a case of its own.
    auto it = index_.find(e.test);
    // Only the index entry goes; the finished case stays in cases_, and CaseNamed below appends a
    // new one. A case still without a result is reused.
    if (it != index_.end() && !cases_[it->second].result.empty()) index_.erase(it);
  }
  if (e.action == "output" || e.action == "run" || result) {
    Case& c = CaseNamed(e.test);
    if (e.output) c.output += *e.output;
    if (result) {
      c.result = e.action;
      c.elapsed_s = e.elapsed.value_or(0);
      // A pass shows no output: keep memory to what the report will hold.
      if (c.result == "pass") std::string().swap(c.output);
    }
  }
}

std::string JUnitReport::XML() const {
  std::size_t failures = 0, errors = 0, skipped = 0;
  std::string body;
  const std::string classname = EscapeXML(suite_, true);
  for (const Case& c : cases_) {
    body += base::Sprintf("\t\t<testcase classname=\"%s\" name=\"%s\" time=\"%s\">", classname,
                          EscapeXML(c.name, true), Seconds(c.elapsed_s));
    const std::string output = EscapeXML(c.output, false);
    if (c.result == "fail") {
      ++failures;
      body += "\n\t\t\t<failure message=\"Failed\">" + output + "</failure>\n\t\t";
    } else if (c.result == "skip") {
      ++skipped;
      body += "\n\t\t\t<skipped message=\"Skipped\">" + output + "</skipped>\n\t\t";
    } else if (c.result.empty()) {
      ++errors;
      body += "\n\t\t\t<error message=\"did not finish: the program ended first\">" + output + "</error>\n\t\t";
    }
    body += "</testcase>\n";
  }
  std::size_t tests = cases_.size();
  // With no cases and a result of "fail", this gives tests=1 and errors=1. Any failed or
  // unfinished case already shows the failure, so none is added then.
  if (result_ != "pass" && result_ != "skip" && failures == 0 && errors == 0) {
    // The program failed (or never said how it ended) outside any scenario.
    ++tests;
    ++errors;
    body += base::Sprintf("\t\t<testcase classname=\"%s\" name=\"%s\" time=\"%s\">\n", classname, classname,
                          Seconds(elapsed_s_));
    body += "\t\t\t<error message=\"the program failed outside any scenario\">" + EscapeXML(output_, false) +
            "</error>\n\t\t</testcase>\n";
  }
  // Built after the body because the loop and the extra case settle the totals, which the opening
  // tags must carry.
  const std::string counts = base::Sprintf("tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%s\"",
                                           tests, failures, errors, skipped, Seconds(elapsed_s_));
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += base::Sprintf("<testsuites name=\"%s\" %s>\n", classname, counts);
  xml += base::Sprintf("\t<testsuite name=\"%s\" %s", classname, counts);
  if (!timestamp_.empty()) xml += base::Sprintf(" timestamp=\"%s\"", EscapeXML(timestamp_, true));
  xml += ">\n" + body;
  if (!output_.empty()) xml += "\t\t<system-out>" + EscapeXML(output_, false) + "</system-out>\n";
  xml += "\t</testsuite>\n</testsuites>\n";
  return xml;
}

}  // namespace runner
