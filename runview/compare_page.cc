// The comparison page: the view as JSON in the one page shell (page.h),
// drawn by the checked-in compare.js and compare.css.
#include "runview/compare_page.h"

#include "runview/assets.h"
#include "runview/json.h"
#include "runview/page.h"

namespace runview {

std::string CompareJson(const CompareView& view) {
  internal::JsonWriter w;
  w.BeginObject();
  w.Member("title", view.title);
  // Pages of comparisons without a cut-off run keep their bytes.
  bool anyInconclusive = false;
  for (const CompareViewColumn& c : view.columns) anyInconclusive = anyInconclusive || c.inconclusive > 0;
  w.BeginArray("columns");
  for (const CompareViewColumn& c : view.columns) {
    w.BeginObject();
    w.Member("name", c.name);
    w.Member("seeds", c.seeds);
    w.Member("failed", c.failed);
    if (anyInconclusive) w.Member("inconclusive", c.inconclusive);
    if (!c.notApplicable.empty()) w.Member("na", c.notApplicable);
    // Absent for the catalogue's protocol, as in pages written before
    // columns carried their rules.
    if (!c.rules.empty()) {
      w.BeginArray("rules");
      for (const std::string& rule : c.rules) w.Value(rule);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.BeginArray("rows");
  for (const CompareViewRow& r : view.rows) {
    w.BeginObject();
    w.Member("class", r.failureClass);
    w.Member("signature", r.signature);
    w.Member("property", r.property);
    w.BeginArray("cells");
    for (const CompareViewCell& cell : r.cells) {
      if (!cell.present) {
        w.Null();
        continue;
      }
      w.BeginObject();
      w.Member("count", cell.count);
      w.Member("first", cell.first);
      w.Member("rate", cell.rate);
      w.Member("new", cell.fresh);
      if (!cell.replay.empty()) w.Member("replay", cell.replay);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  if (!view.costs.empty()) {
    w.BeginArray("costs");
    for (const CompareViewCostRow& r : view.costs) {
      w.BeginObject();
      w.Member("name", r.name);
      w.BeginArray("values");
      for (const std::string& value : r.values) w.Value(value);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Text();
}

std::string RenderCompareHtml(const CompareView& view) {
  // The table is empty until the script fills it from the data; it scrolls
  // sideways in its own box, so a wide comparison in a narrow window keeps
  // the page itself (and the first column) in place. The summary element is
  // where the script reports what it drew.
  static constexpr std::string_view kBody =
      "<h1 id=\"title\"></h1>\n<div id=\"compare-scroll\"><table id=\"compare\"></table></div>\n"
      "<div id=\"compare-summary\" hidden></div>\n";
  const std::string data = CompareJson(view);
  internal::PageShell shell;
  shell.view = "compare";
  shell.title = view.title;
  shell.css = kCompareCss;
  shell.noscript = "This page draws the comparison with a script; enable scripts to see it.";
  shell.body = kBody;
  shell.dataId = "compare-data";
  shell.data = data;
  shell.script = kCompareJs;
  return internal::RenderPage(shell);
}

}  // namespace runview
