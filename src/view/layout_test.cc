// Renders the real layout sets under views/ with their example pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "view/set_cache.h"
#include "view/testing/sample_page.h"

namespace tarnwick::view {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Renders a set with layout.html and example.html from the views directory under the
// TARNWICK_SOURCE_DIR macro, making a new SetCache for each call. A failed render is only recorded
// with EXPECT_TRUE, since this function returns a value and cannot ASSERT, so the caller still
// checks whatever output there is.
std::string RenderExample(const std::string& set, const Value& data) {
  SetCache cache(std::string(TARNWICK_SOURCE_DIR) + "/views");
  std::string out;
  Status st = cache.Render(set, {"layout.html", "example.html"}, data, &out);
  EXPECT_TRUE(st.ok()) << st.message();
  // Set TARNWICK_VIEW_SAMPLE_DIR to keep the pages for a look in a browser.
  if (const char* dir = std::getenv("TARNWICK_VIEW_SAMPLE_DIR")) {
    // The file is named after the set, so each later render of the same set overwrites it.
    std::ofstream(std::string(dir) + "/" + set + ".html") << out;
  }
  return out;
}

class LayoutTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LayoutTest, SignedInPage) {
  Value data = testing::SamplePageData(30, true);
  std::string page = RenderExample(GetParam(), data);
  EXPECT_THAT(page, AllOf(HasSubstr("<!DOCTYPE html>"), HasSubstr("<title>Tarnwick Forum</title>"),
                          HasSubstr("<meta name=\"description\" content=\"A small place &#34;to talk&#34;\">"),
                          HasSubstr("href=\"/member/7\""), HasSubstr("href=\"/logout\""),
                          HasSubstr("href=\"/admin/user/list\""),
                          HasSubstr("<span class=\"visually-hidden\">unread: </span>3</span>"),
                          HasSubstr("<main id=\"main\""), HasSubstr("<footer")));
  // Hostile text from the data stays text.
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; friends"));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  // The pager links back to this page with the boundary keys and scores.
  EXPECT_THAT(page, HasSubstr("href=\"?btn=prev&amp;key=1000&amp;score=1500000000\""));
  EXPECT_THAT(page, HasSubstr("href=\"?btn=next&amp;key=971&amp;score=1499895600\""));
  // Rows link to their topic, node and author; times carry a machine form.
  EXPECT_THAT(page, AllOf(HasSubstr("href=\"/t/999\""), HasSubstr("href=\"/n/2\""),
                          HasSubstr("datetime=\"2017-07-14T10:40:00+08:00\"")));
  // Every image has a text alternative.
  for (size_t pos = page.find("<img"); pos != std::string::npos; pos = page.find("<img", pos + 1)) {
    EXPECT_NE(page.substr(pos, page.find('>', pos) - pos).find(" alt="), std::string::npos);
  }
  // No resource from another site.
  EXPECT_THAT(page, AllOf(Not(HasSubstr("src=\"http")), Not(HasSubstr("href=\"http://")),
                          Not(HasSubstr("src=\"//"))));
}

TEST_P(LayoutTest, VisitorPageWithoutRows) {
  Value data = testing::SamplePageData(0, false);
  // With both pager flags false, the pager markup must disappear entirely, which the class="pager"
  // check below covers.
  data["PageInfo"]["HasPrev"] = false;
  data["PageInfo"]["HasNext"] = false;
  std::string page = RenderExample(GetParam(), data);
  EXPECT_THAT(page, AllOf(HasSubstr("href=\"/login\""), HasSubstr("href=\"/register\""),
                          Not(HasSubstr("/logout")), Not(HasSubstr("unread")),
                          HasSubstr("No topics yet."), Not(HasSubstr("class=\"pager\""))));
}

// Every TEST_P here runs once for the desktop set and once for the mobile set.
INSTANTIATE_TEST_SUITE_P(Sets, LayoutTest, ::testing::Values("desktop", "mobile"));

TEST(LayoutSetTest, DesktopShowsSideListsAndSafeLinks) {
  std::string page = RenderExample("desktop", testing::SamplePageData(3, true));
  // Expects a link from the sample data to be replaced by the unsafe URL placeholder, while a safe
  // absolute link is kept.
  EXPECT_THAT(page, AllOf(HasSubstr("Popular nodes"), HasSubstr("Newest nodes"),
                          HasSubstr("General &amp; &lt;Misc&gt;"),
                          HasSubstr("href=\"https://tarnwick.example\""),
                          HasSubstr("href=\"#ZgotmplZ\""), HasSubstr("class=\"desktop")));
}

TEST(LayoutSetTest, MobileIsOneColumn) {
  std::string page = RenderExample("mobile", testing::SamplePageData(3, true));
  EXPECT_THAT(page, AllOf(HasSubstr("class=\"mobile"), HasSubstr("<details class=\"menu\">"),
                          Not(HasSubstr("side-column")), HasSubstr("/view?tpl=desktop")));
}

TEST(LayoutSetTest, LayoutAloneRenders) {
  // Renders layout.html without the example page for both sets from one cache, and requires each
  // page to reach </html>.
  SetCache cache(std::string(TARNWICK_SOURCE_DIR) + "/views");
  for (const char* set : {"desktop", "mobile"}) {
    std::string out;
    Status st = cache.Render(set, {"layout.html"}, testing::SamplePageData(0, false), &out);
    EXPECT_TRUE(st.ok()) << set << ": " << st.message();
    EXPECT_THAT(out, HasSubstr("</html>"));
  }
}

}  // namespace
}  // namespace tarnwick::view
