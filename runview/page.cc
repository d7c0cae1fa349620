/*
 * Builds a complete HTML page in memory by appending fixed markup and the shell's fields to one
 * string, in document order. The title and the noscript text pass through EscapeHtml on the way.
 * The other fields go in byte for byte, so a caller must hand them over ready for the place they
 * land in.
 */
#include "runview/page.h"

namespace runview::internal {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // One pass over the input never rereads its own output, so "&lt;" becomes "&amp;lt;". A
      // single quote is kept, hence attributes must use double quotes.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderPage(const PageShell& shell) {
  std::string out;
  out.reserve(shell.css.size() + shell.body.size() + shell.data.size() + shell.script.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing may be fetched: the page is read from disk, often offline.
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += EscapeHtml(shell.title);
  out += "</title>\n<style>\n";
  out += shell.css;
  out += "</style>\n</head>\n<body data-view=\"";
  out += shell.view;
  out += "\">\n";
  if (!shell.noscript.empty()) {
    out += "<noscript>";
    out += EscapeHtml(shell.noscript);
    out += "</noscript>\n";
  }
  out += shell.body;
  // The data element comes before the script because an inline script runs as soon as the parser
  // reaches it.
  if (!shell.dataId.empty()) {
    out += "<script type=\"application/json\" id=\"";
    out += shell.dataId;
    out += "\">";
    out += shell.data;
    out += "</script>\n";
  }
  if (!shell.script.empty()) {
    out += "<script>\n";
    out += shell.script;
    out += "</script>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace runview::internal
