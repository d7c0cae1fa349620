// Tests of the comparison page without a browser: the data compare.js reads,
// key for key, since a renamed key would leave the page blank rather than
// fail. What the script draws from it is runview_browser_test's.
#include "runview/compare_page.h"

#include <gtest/gtest.h>

#include <string>

namespace runview {
namespace {

TEST(CompareJson, HoldsEachColumnAndEachRowWithACellPerColumn) {
  CompareView v;
  v.title = "compare explorer";
  v.columns = {{"none", 1000, 400}, {"--jitter-max 20", 1000, 7}};
  v.rows = {{"invariant violation", "pending lsn N committed", "no committed write is lost",
             {{true, 400, 3, "40.00%", false}, {}}},
            {"step refusal", "catch-up of r1 refused", "", {{}, {true, 7, 81, "0.70%", true}}}};
  EXPECT_EQ(CompareJson(v),
            R"({"title":"compare explorer","columns":[{"name":"none","seeds":1000,"failed":400},)"
            R"({"name":"--jitter-max 20","seeds":1000,"failed":7}],"rows":[)"
            R"({"class":"invariant violation","signature":"pending lsn N committed",)"
            R"("property":"no committed write is lost","cells":[{"count":400,"first":3,"rate":"40.00%","new":false},null]},)"
            R"({"class":"step refusal","signature":"catch-up of r1 refused","property":"",)"
            R"("cells":[null,{"count":7,"first":81,"rate":"0.70%","new":true}]}]})");
}

// Each column's rules, each first failure's replay command and the cost
// rows; a column, cell or view without them writes no key at all, so the
// pages of views that have none keep their bytes (the tests above).
TEST(CompareJson, CarriesTheRulesTheReplayCommandsAndTheCosts) {
  CompareView v;
  v.title = "t";
  v.columns = {{"none", 10, 1}, {"commit-in-order", 10, 2, 0, "", {"commit-in-order: no commit above a hole"}}};
  v.rows = {{"stall", "write lsn N uncommitted", "writes commit",
             {{true, 1, 4, "10.00%", false, "clusterexplore replay explorer --seed 4"},
              {true, 2, 7, "20.00%", false, "clusterexplore replay explorer --seed 7 --variant commit-in-order"}}}};
  v.costs = {{"commit latency, mean (model time)", {"4.2", "5.1"}}, {"writes discarded", {"-", "0"}}};
  EXPECT_EQ(CompareJson(v),
            R"({"title":"t","columns":[{"name":"none","seeds":10,"failed":1},)"
            R"({"name":"commit-in-order","seeds":10,"failed":2,"rules":["commit-in-order: no commit above a hole"]}],)"
            R"("rows":[{"class":"stall","signature":"write lsn N uncommitted","property":"writes commit","cells":[)"
            R"({"count":1,"first":4,"rate":"10.00%","new":false,"replay":"clusterexplore replay explorer --seed 4"},)"
            R"({"count":2,"first":7,"rate":"20.00%","new":false,)"
            R"("replay":"clusterexplore replay explorer --seed 7 --variant commit-in-order"}]}],)"
            R"j("costs":[{"name":"commit latency, mean (model time)","values":["4.2","5.1"]},)j"
            R"({"name":"writes discarded","values":["-","0"]}]})");
}

TEST(CompareJson, AComparisonWithoutFailuresHasNoRows) {
  CompareView v;
  v.title = "t";
  v.columns = {{"none", 5, 0}};
  EXPECT_EQ(CompareJson(v), R"({"title":"t","columns":[{"name":"none","seeds":5,"failed":0}],"rows":[]})");
}

TEST(RenderCompareHtml, EmbedsTheDataTheScriptReads) {
  CompareView v;
  v.title = "a <b>";
  v.columns = {{"none", 5, 0}};
  const std::string page = RenderCompareHtml(v);
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"compare-data\">" + CompareJson(v) + "</script>"),
            std::string::npos);
  // The script finds its data and its places by these ids.
  for (const char* id : {"id=\"title\"", "id=\"compare-scroll\"", "id=\"compare\"", "id=\"compare-summary\""}) {
    EXPECT_NE(page.find(id), std::string::npos) << id;
  }
  EXPECT_NE(page.find("getElementById('compare-data')"), std::string::npos);
}

}  // namespace
}  // namespace runview
