// The coverage page: the counts and the curve as markup in the one page
// shell (page.h), with the checked-in coverage.css and no script.
#include "runview/coverage_page.h"

#include <algorithm>

#include "base/format.h"
#include "runview/assets.h"
#include "runview/page.h"

namespace runview {
namespace {

using internal::EscapeHtml;

// "name n, name n", or "none".
std::string counts(const std::map<std::string, std::int64_t>& m) {
  if (m.empty()) return "none";
  std::string out;
  // The map iterates in key order, so the names come out sorted and equal counts give equal text.
  for (const auto& [name, n] : m) out += base::Sprintf("%s%s %d", out.empty() ? "" : ", ", name, n);
  return out;
}

}  // namespace

std::string RenderCoverageHtml(const CoverageView& view) {
  constexpr double kW = 600, kH = 300;
  const auto& curve = view.curve;
  // The curve never decreases, so its last point holds both maxima. Raising each to at least 1
  // keeps the scaling below from dividing by zero when that point has 0 runs or 0 states.
  const double maxRuns = curve.empty() ? 1 : static_cast<double>(std::max<std::int64_t>(curve.back().first, 1));
  const double maxStates = curve.empty() ? 1 : static_cast<double>(std::max<std::int64_t>(curve.back().second, 1));
  // Division rounded up: 600 points give 1199 / 600 = 1, 601 give 1200 / 600 = 2, and 1201 give
  // 1800 / 600 = 3. An empty curve gives 0, which is raised to 1.
  const std::size_t step = std::max<std::size_t>(1, (curve.size() + 599) / 600);
  std::string points;
  std::size_t drawn = 0;
  for (std::size_t i = 0; i < curve.size(); ++i) {
    // With 1200 points and step 2, indices 0 to 1198 give 600 points and the last, 1199, is added
    // off the step.
    if (i % step != 0 && i + 1 != curve.size()) continue;
    const auto [runs, states] = curve[i];
    // SVG's y axis points down, so the height is subtracted from kH: half of maxStates lands at y
    // = 150.
    points += base::Sprintf("%s%.1f,%.1f", points.empty() ? "" : " ", kW * static_cast<double>(runs) / maxRuns,
                            kH - kH * static_cast<double>(states) / maxStates);
    ++drawn;
  }
  std::string body = "<h1>" + EscapeHtml(view.title) + "</h1>\n<table id=\"counts\">\n";
  // Both texts are escaped here, so callers pass plain text, map keys included.
  const auto row = [&body](std::string_view name, const std::string& value) {
    body += "<tr><th>" + EscapeHtml(name) + "</th><td>" + EscapeHtml(value) + "</td></tr>\n";
  };
  row("runs", std::to_string(view.runs));
  row("distinct cluster states", view.estimated ? "about " + std::to_string(view.distinctStates) + " (estimated)"
                                                : std::to_string(view.distinctStates));
  row("role x event", counts(view.roleEvents));
  row("fences", counts(view.fences));
  row("promotions", std::to_string(view.promotions));
  row("reorderings", std::to_string(view.reorderings));
  row("holes", std::to_string(view.holes));
  row("ties", std::to_string(view.ties));
  body += "</table>\n<h2>Distinct cluster states against runs</h2>\n";
  // The viewBox leaves 30 units left of the plot, 10 above, 20 right and 30 below, where the runs
  // label sits at y = 318.
  body += base::Sprintf("<svg id=\"saturation\" width=\"640\" height=\"340\" viewBox=\"-30 -10 650 340\" "
                        "data-runs=\"%d\" data-states=\"%d\" data-points=\"%d\" role=\"img\" "
                        "aria-label=\"distinct states against runs\">\n",
                        view.runs, view.distinctStates, drawn);
  body += "<line x1=\"0\" y1=\"300\" x2=\"600\" y2=\"300\" stroke=\"#888\"/><line x1=\"0\" y1=\"0\" x2=\"0\" "
          "y2=\"300\" stroke=\"#888\"/>\n";
  body += base::Sprintf("<text x=\"600\" y=\"318\" text-anchor=\"end\">%d runs</text><text x=\"4\" y=\"12\">%d "
                        "states</text>\n",
                        view.runs, view.distinctStates);
  body += "<polyline points=\"" + points + "\"/>\n</svg>\n";

  internal::PageShell shell;
  shell.view = "coverage";
  shell.title = view.title;
  shell.css = kCoverageCss;
  shell.body = body;
  return internal::RenderPage(shell);
}

}  // namespace runview
