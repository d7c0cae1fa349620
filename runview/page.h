// The HTML page every view is written into, and the one escaper for text
// placed in its markup. A page is self-contained: its style sheet, its data
// and its script sit inside it, and it asks for nothing from anywhere (a
// Content-Security-Policy says so to the browser), because it is read from
// disk, often offline, long after the run.
//
// Invariants:
//   (1) Text reaches markup only through EscapeHtml, so no title or label
//       can open an element or end an attribute.
//   (2) Embedded data is JSON from JsonWriter (runview/json.h), which never
//       writes '<', '>' or '&' literally: the data element holds exactly the
//       data, whatever the run's texts say.
//   (3) Style sheets and scripts are the checked-in files embedded at build
//       time (cmake/embed_text.cmake refuses any that would end its element).
//
// Thread-safe: pure functions.
#ifndef RUNVIEW_PAGE_H_
#define RUNVIEW_PAGE_H_

#include <string>
#include <string_view>

namespace runview::internal {

// Text as it may stand in an element or a quoted attribute: '&', '<', '>'
// and '"' become entities; every other byte is kept.
std::string EscapeHtml(std::string_view text);

// What one page holds. Only `view`, `title` and `css` are required; a page
// without data or script (the coverage page) leaves them empty and gets no
// script element at all.
struct PageShell {
  std::string_view view;      // the body's data-view: "simulator", "explorer", "compare", "coverage"
  std::string_view title;     // the window's title, plain text
  std::string_view css;       // the style sheet, ending in a newline
  std::string_view noscript;  // shown when scripts are off; "" for a page that draws without one
  std::string_view body;      // markup the page starts with, its text already escaped
  std::string_view dataId;    // id of the element holding the data; "" for a page without data
  std::string_view data;      // the data, as JsonWriter wrote it
  std::string_view script;    // the script that draws the page, ending in a newline; "" for none
};

// The whole page, ending in a newline.
std::string RenderPage(const PageShell& shell);

}  // namespace runview::internal

#endif  // RUNVIEW_PAGE_H_
