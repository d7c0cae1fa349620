// Tests of the one page shell and its escaper, through every page it
// writes: each escapes its title, keeps hostile text inside its data
// element, and asks for nothing outside itself.
#include "runview/page.h"

#include <gtest/gtest.h>

#include <string>

#include "runview/compare_page.h"
#include "runview/coverage_page.h"
#include "runview/view.h"

namespace runview {
namespace {

TEST(EscapeHtml, EscapesWhatCouldOpenAnElementOrEndAnAttribute) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "explorer seeds 0:30", "explorer seeds 0:30"},
      {"markup", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"ampersand first", "&lt;", "&amp;lt;"},
      {"double quote", "a \"c\"", "a &quot;c&quot;"},
      {"single quote and multibyte kept", "it's \xE2\x86\x92", "it's \xE2\x86\x92"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::EscapeHtml(c.in), c.want);
  }
}

std::size_t occurrences(const std::string& page, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
  return n;
}

// Each page with a hostile title and hostile text wherever the view holds
// text: the title is escaped, the page closes exactly its own script
// elements (none for the coverage page, which has none), and nothing is
// fetched.
TEST(RenderPage, EveryPageEscapesItsTextAndFetchesNothing) {
  const std::string hostile = "</script><script>alert(1)</script>\xE2\x80\xA8<!--";
  SimulatorView sim;
  sim.title = hostile;
  sim.violation = hostile;
  ExplorerView walk;
  walk.title = hostile;
  walk.error = hostile;
  CompareView cmp;
  cmp.title = hostile;
  cmp.columns = {{hostile, 10, 1}};
  cmp.rows = {{hostile, hostile, hostile, {{true, 1, 4, hostile, false}}}};
  CoverageView cov;
  cov.title = hostile;
  cov.roleEvents = {{hostile, 1}};
  cov.fences = {{hostile, 2}};
  struct Case {
    const char* name;
    std::string page;
    std::string view;
    std::size_t scripts;  // script elements the page holds
  };
  const Case cases[] = {
      {"simulator", RenderSimulatorHtml(sim), "simulator", 2},
      {"explorer", RenderExplorerHtml(walk), "explorer", 2},
      {"compare", RenderCompareHtml(cmp), "compare", 2},
      {"coverage", RenderCoverageHtml(cov), "coverage", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u);
    EXPECT_NE(c.page.find("<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(c.page.find("<body data-view=\"" + c.view + "\">"), std::string::npos);
    EXPECT_EQ(occurrences(c.page, "</script"), c.scripts);
    EXPECT_EQ(occurrences(c.page, "<script"), c.scripts);
    EXPECT_EQ(occurrences(c.page, "<!--"), 0u);
    // A line separator ends a line in older scripts; in markup it is text.
    if (c.scripts > 0) {
      const std::size_t data = c.page.find("<script type=\"application/json\"");
      ASSERT_NE(data, std::string::npos);
      EXPECT_EQ(c.page.substr(data, c.page.find("</script", data) - data).find("\xE2\x80\xA8"), std::string::npos);
    }
    for (const char* fetch : {"http:", "https:", "src=", "href=", "@import", "url("}) {
      EXPECT_EQ(c.page.find(fetch), std::string::npos) << fetch;
    }
    EXPECT_EQ(c.page.substr(c.page.size() - 16), "</body>\n</html>\n");
  }
}

}  // namespace
}  // namespace runview
