/*
 * Tests percent-decoding, pattern compilation and matching, the ordered matcher, and the site's
 * route table driven through the matcher alone. Most tests are tables of input and expected
 * outcome looped over with the failing input in the message. SiteRoutesTest fills a RouteMatcher
 * from SiteRoutes() in SetUp and maps a match index back to the table's handler name. The last
 * tests build a path from each table pattern to prove every route can be reached first, and feed
 * seeded random bytes to check that whatever matches has non-empty variables.
 */
#include "router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "router/routes.h"

namespace tarnwick::router {
namespace {

using Vars = std::map<std::string, std::string>;

// A map drops order and repeated names; that is enough here because Parse refuses duplicate
// variable names.
Vars ToMap(const Params& params) {
  Vars out;
  for (const auto& [k, v] : params.items()) out[k] = v;
  return out;
}

TEST(PercentDecodeTest, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  // "%e4%B8%AD" mixes hex case; "%%41" fails because the first "%" is followed by "%4", even
  // though "%41" alone would be valid.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"a%20b", true, "a b"},
      {"%e4%B8%AD", true, "\xe4\xb8\xad"},
      {"a+b", true, "a+b"},
      {"%2F", true, "/"},
      {"%", false, ""},
      {"%4", false, ""},
      {"abc%", false, ""},
      {"%zz", false, ""},
      {"%4g", false, ""},
      {"%%41", false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PercentDecode(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_EQ(got.status().message(), "malformed escape");
    }
  }
}

TEST(PathPatternTest, ParseErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "pattern must start with /"},
      {"login", "pattern must start with /"},
      {"/a/:", "empty variable name"},
      {"/a/:/b", "empty variable name"},
      {"/:x/:x", "duplicate variable name"},
      {"/:a:b", "adjacent variables"},
  };
  // Each pattern must fail with exactly its listed message.
  for (const auto& [pattern, message] : cases) {
    Result<PathPattern> p = PathPattern::Parse(pattern);
    ASSERT_FALSE(p.ok()) << pattern;
    EXPECT_EQ(p.status().message(), message) << pattern;
  }
}

TEST(PathPatternTest, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    Vars vars;
  };
  // Cases group the rules: exact literals, one non-empty segment per variable, variables stopping
  // at the next pattern character, decoding inside variables only, and the final "*".
  const std::vector<Case> cases = {
      // Literals match exactly: no trailing-slash games, no decoding.
      {"/login", "/login", true, {}},
      {"/login", "/login/", false, {}},
      {"/login/", "/login", false, {}},
      {"/login", "/Login", false, {}},
      {"/login", "/logi%6E", false, {}},
      {"/", "/", true, {}},
      {"/", "", false, {}},
      // A variable takes one non-empty segment.
      {"/t/:aid", "/t/12", true, {{"aid", "12"}}},
      {"/t/:aid", "/t/", false, {}},
      {"/t/:aid", "/t", false, {}},
      {"/t/:aid", "/t/12/", false, {}},
      {"/t/:aid", "/t/12/x", false, {}},
      {"/t/:aid", "/t//", false, {}},
      {"/:a/:b", "/5/3", true, {{"a", "5"}, {"b", "3"}}},
      {"/:a/:b", "//3", false, {}},
      // ...and stops at the character that follows it in the pattern.
      {"/:name.png", "/123.png", true, {{"name", "123"}}},
      {"/:name.png", "/1.2.png", false, {}},
      {"/:name.png", "/.png", false, {}},
      {"/:file.:ext", "/a.tar", true, {{"file", "a"}, {"ext", "tar"}}},
      {"/:file-x", "/ab-x", true, {{"file", "ab"}}},
      // Percent-escapes in taken text are decoded; malformed ones refuse.
      {"/tag/:tag", "/tag/c%2B%2B", true, {{"tag", "c++"}}},
      {"/tag/:tag", "/tag/%E4%B8%AD%E6%96%87", true, {{"tag", "\xe4\xb8\xad\xe6\x96\x87"}}},
      {"/tag/:tag", "/tag/a%2Fb", true, {{"tag", "a/b"}}},
      {"/tag/:tag", "/tag/a+b", true, {{"tag", "a+b"}}},
      {"/tag/:tag", "/tag/100%", false, {}},
      {"/tag/:tag", "/tag/%g0", false, {}},
      {"/tag/:tag", "/tag/%", false, {}},
      // A final "*" takes any rest, empty included, but not less.
      {"/captcha/*", "/captcha/123456.png", true, {}},
      {"/captcha/*", "/captcha/", true, {}},
      {"/captcha/*", "/captcha/a/b/%zz", true, {}},
      {"/captcha/*", "/captcha", false, {}},
      {"/captcha/*", "/captchas/x", false, {}},
      {"/*", "/", true, {}},
      {"/u/:id/*", "/u/7/x/y", true, {{"id", "7"}}},
      {"/u/:id/*", "/u/7", false, {}},
      // A "*" that is not last is a literal.
      {"/a*b", "/a*b", true, {}},
      {"/a*b", "/axb", false, {}},
  };
  for (const Case& c : cases) {
    Result<PathPattern> p = PathPattern::Parse(c.pattern);
    // Every pattern in the table must compile; only matching is under test.
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.status().message();
    Params params;
    bool matched = p->Match(c.path, &params);
    EXPECT_EQ(matched, c.match) << c.pattern << " vs " << c.path;
    // Variables are compared only when both the result and the expectation are a match, since a
    // failed match leaves params unspecified.
    if (matched && c.match) {
      EXPECT_EQ(ToMap(params), c.vars) << c.pattern << " vs " << c.path;
    }
  }
}

TEST(PathPatternTest, ReusedParamsAreReplaced) {
  Result<PathPattern> p = PathPattern::Parse("/t/:aid");
  ASSERT_TRUE(p.ok());
  Params params;
  // The stale entry must be gone after a successful match, not kept beside the new one.
  params.Add("stale", "1");
  ASSERT_TRUE(p->Match("/t/9", &params));
  EXPECT_EQ(ToMap(params), (Vars{{"aid", "9"}}));
  // A null params is allowed and the match result is the same.
  EXPECT_TRUE(p->Match("/t/9", nullptr));
}

TEST(RouteMatcherTest, OrderMethodsAndErrors) {
  RouteMatcher m;
  ASSERT_TRUE(m.Add("/a", Methods::kPost).ok());
  ASSERT_TRUE(m.Add("/:x", Methods::kGetHead).ok());
  // Never reached for GET: "/:x", added before it, takes any single segment.
  ASSERT_TRUE(m.Add("/a", Methods::kGetHead).ok());  // shadowed by /:x
  Status bad = m.Add("nope", Methods::kGetHead);
  EXPECT_EQ(bad.message(), "nope: pattern must start with /");
  // The refused Add is not counted, so three routes remain.
  EXPECT_EQ(m.size(), 3u);

  auto get = m.Match("GET", "/a");
  ASSERT_TRUE(get.has_value());
  // Index 1, not 0, because route 0 is POST only and is skipped on method.
  EXPECT_EQ(get->index, 1u);
  EXPECT_EQ(get->params.Get("x"), "a");
  auto post = m.Match("POST", "/a");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->index, 0u);
  // Lower-case, unknown and empty methods match no route.
  for (const char* method : {"PUT", "DELETE", "get", "OPTIONS", ""}) {
    EXPECT_FALSE(m.Match(method, "/a").has_value()) << method;
  }
}

// The site's table, through the matcher alone.
class SiteRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table pattern that fails to compile aborts the test here, before any lookup.
    for (const RouteSpec& r : SiteRoutes()) ASSERT_TRUE(matcher_.Add(r.pattern, r.methods).ok());
  }
  // The handler name for (method, path), or "" for not found.
  std::string Handler(const char* method, const char* path, Vars* vars = nullptr) const {
    // The match index is used on SiteRoutes() directly, which holds because SetUp added every row
    // in table order.
    auto m = matcher_.Match(method, path);
    if (!m) return "";
    if (vars) *vars = ToMap(m->params);
    return std::string(SiteRoutes()[m->index].handler);
  }
  RouteMatcher matcher_;
};

TEST_F(SiteRoutesTest, EdgeCases) {
  struct Case {
    const char* method;
    const char* path;
    const char* handler;  // "" = 404
    Vars vars;
  };
  // "/logi%6E" misses the "/login" literal but falls through to a one-segment static route whose
  // variable decodes to "login"; "/tag/%E4%B8" is accepted since decoding works byte by byte,
  // while "/tag/%E4%B" is malformed.
  const std::vector<Case> cases = {
      {"GET", "/t/12", "ArticleDetail", {{"aid", "12"}}},
      {"HEAD", "/t/12", "ArticleDetail", {{"aid", "12"}}},
      {"POST", "/t/12", "ArticleDetailPost", {{"aid", "12"}}},
      {"PUT", "/t/12", "", {}},
      {"GET", "/login", "UserLogin", {}},
      {"GET", "/register", "UserLogin", {}},
      {"POST", "/register", "UserLoginPost", {}},
      {"GET", "/t/", "", {}},
      {"GET", "/favicon.ico", "StaticFile", {{"filepath", "favicon.ico"}}},
      {"GET", "/robots.txt", "Robots", {}},
      {"GET", "/admin/comment/edit/5/3", "CommentEdit", {{"aid", "5"}, {"cid", "3"}}},
      {"POST", "/admin/comment/edit/5/3", "CommentEditPost", {{"aid", "5"}, {"cid", "3"}}},
      {"GET", "/admin/comment/edit/5", "", {}},
      {"POST", "/", "", {}},
      {"HEAD", "/", "ArticleHomeList", {}},
      {"GET", "/login/", "", {}},
      // One-segment paths fall through to the static files...
      {"GET", "/logi%6E", "StaticFile", {{"filepath", "login"}}},
      {"GET", "/a%20b.txt", "StaticFile", {{"filepath", "a b.txt"}}},
      {"GET", "/setting", "UserSetting", {}},
      {"POST", "/favicon.ico", "", {}},
      // ...but a malformed escape matches nothing.
      {"GET", "/bad%zz", "", {}},
      {"GET", "/tag/%E4%B8%AD", "TagDetail", {{"tag", "\xe4\xb8\xad"}}},
      {"GET", "/tag/%E4%B8", "TagDetail", {{"tag", "\xe4\xb8"}}},
      {"GET", "/tag/%E4%B", "", {}},
      {"GET", "/captcha/123456.png", kCaptchaHandlerName.data(), {}},
      {"GET", "/captcha", "StaticFile", {{"filepath", "captcha"}}},
      {"POST", "/content/preview", "ContentPreviewPost", {}},
      {"GET", "/content/preview", "", {}},
      {"GET", "/static/css/x.css", "", {}},
  };
  for (const Case& c : cases) {
    Vars vars;
    EXPECT_EQ(Handler(c.method, c.path, &vars), c.handler) << c.method << " " << c.path;
    // Variables are checked only for cases that expect a handler.
    if (*c.handler) {
      EXPECT_EQ(vars, c.vars) << c.method << " " << c.path;
    }
  }
}

// Every route is the first match for a path made from its own pattern and
// each of its methods.
TEST_F(SiteRoutesTest, EveryRouteReachable) {
  auto routes = SiteRoutes();
  // The count pins the table size, so adding or removing a route means updating it here.
  ASSERT_EQ(routes.size(), 40u);
  std::set<std::pair<std::string_view, Methods>> seen;
  for (size_t i = 0; i < routes.size(); ++i) {
    const RouteSpec& r = routes[i];
    // No two rows may share pattern and method set, since the second would always be shadowed.
    EXPECT_TRUE(seen.insert({r.pattern, r.methods}).second) << "duplicate " << r.pattern;
    std::string path;
    Vars want;
    // The path is built from the pattern: "*" becomes "any/rest", each variable becomes i * 7 + 1
    // (route 3 gets "22"), and literals are copied.
    for (size_t k = 0; k < r.pattern.size(); ++k) {
      if (r.pattern[k] == '*') {
        path += "any/rest";
      } else if (r.pattern[k] == ':') {
        // The variable's name is read up to the next "/" or the end of the pattern.
        size_t end = r.pattern.find('/', k);
        if (end == std::string_view::npos) end = r.pattern.size();
        std::string name(r.pattern.substr(k + 1, end - k - 1));
        std::string value = std::to_string(i * 7 + 1);
        want[name] = value;
        path += value;
        // k lands before the "/" so the loop's ++k copies that "/" as a literal on the next pass.
        k = end - 1;
      } else {
        path += r.pattern[k];
      }
    }
    std::vector<const char*> methods =
        r.methods == Methods::kPost ? std::vector<const char*>{"POST"}
                                    : std::vector<const char*>{"GET", "HEAD"};
    for (const char* method : methods) {
      auto m = matcher_.Match(method, path);
      ASSERT_TRUE(m.has_value()) << method << " " << path;
      // The index must be this row's own, so no earlier route shadows it for any of its methods.
      EXPECT_EQ(m->index, i) << method << " " << path;
      EXPECT_EQ(ToMap(m->params), want) << path;
    }
  }
}

// Arbitrary bytes never crash the matcher, and whatever matches has
// non-empty variables (a taken segment decodes to at least one byte).
TEST_F(SiteRoutesTest, RandomPathsAreHandled) {
  constexpr int kPaths = 20000;
  // Repeats weight the draw toward "/" and "%"; the set also holds NUL, 0xff, ':', '*' and '?' to
  // reach odd parsing paths.
  const char kAlphabet[] = {'/', '/', '/', '%', '%', 'a', 'F', '1', '9', 'g', '.', '*',
                            ':', '?', ' ', '\0', '\xff', 't', 'n'};
  // A fixed seed makes every run try the same paths.
  std::mt19937 rng(12345);
  int matched = 0;
  for (int i = 0; i < kPaths; ++i) {
    // Odd iterations start with "/"; even ones start with whatever byte is drawn first, or are
    // empty.
    std::string path = i % 2 ? "/" : "";
    size_t length = rng() % 24;
    for (size_t k = 0; k < length; ++k) path += kAlphabet[rng() % sizeof kAlphabet];
    for (const char* method : {"GET", "POST"}) {
      auto m = matcher_.Match(method, path);
      if (!m) continue;
      ++matched;
      ASSERT_LT(m->index, SiteRoutes().size());
      for (const auto& [name, value] : m->params.items()) {
        // Match refuses an empty variable and any non-empty escape decodes to one byte, so no
        // matched value may be empty.
        EXPECT_FALSE(value.empty()) << path << " " << name;
      }
    }
  }
  // At least one path must match, or the checks above would have run on nothing.
  EXPECT_GT(matched, 0);
}

}  // namespace
}  // namespace tarnwick::router
