// The router and the captcha image server behind a real HTTP server on a
// loopback port.
#include "router/http_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "http/server.h"
#include "http/testing.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// cairo recycles its pattern and path objects between threads through
// lock-free pools built on atomics that ThreadSanitizer cannot see in the
// uninstrumented library, and reports the reuse as a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libcairo.so\n"; }
#endif
#endif

namespace tarnwick::router {
namespace {

using http::testing::FetchResult;

// Width and height from a PNG's header chunk.
std::pair<int, int> PngSize(const std::string& png) {
  // Returns {-1, -1} when the string cannot hold the 8-byte signature, the chunk length, the chunk
  // type and both size fields (24 bytes in all), or when bytes 12 to 15 are not "IHDR"; the
  // signature itself is not checked here.
  if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return {-1, -1};
  auto be32 = [&](size_t at) {
    // Reads four bytes at `at` as a big-endian number; each byte goes through uint8_t first so a
    // char above 0x7f is not sign-extended into the higher bits.
    return (static_cast<uint8_t>(png[at]) << 24) | (static_cast<uint8_t>(png[at + 1]) << 16) |
           (static_cast<uint8_t>(png[at + 2]) << 8) | static_cast<uint8_t>(png[at + 3]);
  };
  // Width sits at offset 16 and height at offset 20, right after the chunk type; a 240 by 80
  // picture gives the bytes 00 00 00 F0 and 00 00 00 50.
  return {be32(16), be32(20)};
}

// The site router on a loopback server. Every page handler except those
// listed in `unbound` answers "<name>" followed by its path variables.
class SiteRouterTest : public ::testing::Test {
 protected:
  // Builds the site router over captcha_, binds every table name except those in `unbound` to an
  // echo handler, and serves it on 127.0.0.1. The default leaves "UserNotification" unbound so a
  // test can see that an unbound route answers 404.
  void StartServer(const std::vector<std::string>& unbound = {"UserNotification"}) {
    Result<std::unique_ptr<Router>> router = NewSiteRouter(captcha_);
    // An ASSERT in a void helper only returns from the helper; router_ and server_ then stay null
    // and the test body must not go on.
    ASSERT_TRUE(router.ok()) << router.status().message();
    router_ = std::move(router).value();
    // The echo handler writes the table name and then " key=value" for each path variable in
    // pattern order, so "/admin/comment/edit/5/3" answers "CommentEdit aid=5 cid=3".
    for (const std::string& name : router_->UnboundNames()) {
      if (std::find(unbound.begin(), unbound.end(), name) != unbound.end()) continue;
      ASSERT_TRUE(router_
                      ->Bind(name,
                             [name](http::Request& req, http::Response& resp) {
                               resp.headers.Set("Content-Type", "text/plain");
                               resp.Write(name);
                               for (const auto& [k, v] : req.path_params) {
                                 resp.Write(" " + k + "=" + v);
                               }
                             })
                      .ok());
    }
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.worker_threads = 2;
    options.io_threads = 1;
    Result<std::unique_ptr<http::Server>> server =
        http::Server::Listen(options, router_->AsHandler());
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
    // Get reads server_->port(), so it can only be used after Listen has succeeded.
    server_->Start();
  }
  void TearDown() override {
    // When StartServer failed before Listen there is no server to stop; the shutdown status is
    // dropped after the five-second deadline.
    if (server_) {
      server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)).IgnoreError();
    }
  }
  // `target` is the path plus any query, appended as is to the loopback address and the server's
  // port.
  FetchResult Get(const std::string& target, const std::string& method = "GET") {
    http::testing::FetchOptions options;
    options.method = method;
    return http::testing::Fetch("http://127.0.0.1:" + std::to_string(server_->port()) + target,
                                options);
  }

  // Members are destroyed in reverse order of declaration, so server_ goes first, then router_,
  // then captcha_, which the router was built over.
  Captcha captcha_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<http::Server> server_;
};

// Checks the status, the exact body and the content type; `what` labels the failure with the
// request that caused it.
void ExpectNotFound(const FetchResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_EQ(r.body, "404 page not found\n") << what;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
}

TEST_F(SiteRouterTest, RoutesOverHttp) {
  StartServer();
  struct Case {
    const char* method;
    const char* target;
    const char* body;  // "" = 404
  };
  // "/register" answers with the same handler as "/login", "POST /" is a 404 because "/" has only
  // a GET route, and "c%2B%2B" reaches the handler decoded as "c++".
  const Case cases[] = {
      {"GET", "/t/12", "ArticleDetail aid=12"},
      {"POST", "/t/12", "ArticleDetailPost aid=12"},
      {"PUT", "/t/12", ""},
      {"DELETE", "/t/12", ""},
      {"GET", "/login", "UserLogin"},
      {"GET", "/register", "UserLogin"},
      {"POST", "/login?next=1", "UserLoginPost"},
      {"GET", "/t/", ""},
      {"GET", "/favicon.ico", "StaticFile filepath=favicon.ico"},
      {"GET", "/robots.txt", "Robots"},
      {"GET", "/admin/comment/edit/5/3", "CommentEdit aid=5 cid=3"},
      {"POST", "/", ""},
      {"GET", "/", "ArticleHomeList"},
      {"GET", "/?btn=next&key=3", "ArticleHomeList"},
      {"GET", "/tag/c%2B%2B", "TagDetail tag=c++"},
      {"GET", "/member/%E5%BC%A0", "UserDetail uid=\xe5\xbc\xa0"},
      {"GET", "/a/b/c", ""},
      {"GET", "/search/", ""},
      // Bound to nothing yet: a plain 404, never a page.
      {"GET", "/notification", ""},
  };
  for (const Case& c : cases) {
    FetchResult r = Get(c.target, c.method);
    std::string what = std::string(c.method) + " " + c.target;
    // An empty expected body marks a case that must be the standard 404.
    if (*c.body == '\0') {
      ExpectNotFound(r, what);
    } else {
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.body, c.body) << what;
    }
  }
  // HEAD runs the GET handler; the server drops the body.
  FetchResult head = Get("/t/12", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The body is dropped but its length is kept: "ArticleDetail aid=12" is 13 + 7 = 20 bytes, so
  // Content-Length must be "20".
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(std::strlen("ArticleDetail aid=12")));
}

TEST_F(SiteRouterTest, CaptchaImagesEndToEnd) {
  StartServer();
  // New returns a fresh id whose picture is served at "/captcha/<id>.png".
  std::string id = captcha_.New();
  FetchResult image = Get("/captcha/" + id + ".png");
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  EXPECT_EQ(image.Header("Cache-Control"), "no-store");
  // The body must begin with the fixed eight-byte PNG signature before its header is read.
  EXPECT_EQ(image.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(PngSize(image.body), std::make_pair(240, 80));

  // Reloading (with or without a cache-busting query) shows the same picture.
  EXPECT_EQ(Get("/captcha/" + id + ".png").body, image.body);
  // Path matching ignores the query, so "?reload=1" reaches the same id and must return
  // byte-identical data.
  EXPECT_EQ(Get("/captcha/" + id + ".png?reload=1").body, image.body);
  FetchResult head = Get("/captcha/" + id + ".png", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Each target must be a 404: no id, an empty id, no extension, the wrong extension, an extra
  // trailing segment, an extra leading segment, a made-up id, and the id with its first character
  // percent-escaped.
  const std::vector<std::string> not_images = {
      "/captcha/",          "/captcha/.png",
      "/captcha/" + id,     "/captcha/" + id + ".jpg",
      "/captcha/" + id + ".png/x", "/captcha/x/" + id + ".png",
      "/captcha/999999x.png",      "/captcha/%30" + id.substr(1) + ".png"};
  for (const std::string& target : not_images) {
    ExpectNotFound(Get(target), target);
  }
  // The captcha route takes only GET and HEAD, so a POST to a valid image is a 404.
  ExpectNotFound(Get("/captcha/" + id + ".png", "POST"), "POST");

  // Once verified, right or wrong, the picture is gone.
  EXPECT_FALSE(captcha_.Verify(id, "not it"));
  ExpectNotFound(Get("/captcha/" + id + ".png"), "consumed id");
}

// Pages and captcha pictures from several clients at once: every answer is
// the right one and each id keeps its own picture.
TEST_F(SiteRouterTest, ConcurrentClients) {
  StartServer();
  constexpr int kClients = 4;
  constexpr int kRounds = 15;
  std::vector<std::string> ids;
  std::vector<std::string> first_pictures;
  // Each first picture is read straight from the store before any client starts, so later HTTP
  // answers can be compared byte for byte.
  for (int i = 0; i < kClients; ++i) {
    ids.push_back(captcha_.New());
    first_pictures.push_back(*captcha_.ImagePng(ids.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // Everything is captured by reference except `t`; ids and first_pictures are only read inside
    // the threads, and failures go into the atomic counter that is checked once after join.
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // t * 1000 + i keeps each client's article numbers apart: client 2 in round 14 asks for
        // "/t/2014".
        std::string aid = std::to_string(t * 1000 + i);
        // Odd rounds use POST and even rounds GET, so both method sets of "/t/:aid" are exercised.
        FetchResult page = Get("/t/" + aid, i % 2 ? "POST" : "GET");
        std::string want = i % 2 ? "ArticleDetailPost" : "ArticleDetail";
        want += " aid=" + aid;
        if (page.status != 200 || page.body != want) wrong++;
        FetchResult image = Get("/captcha/" + ids[t] + ".png");
        if (image.status != 200 || image.body != first_pictures[t]) wrong++;
        // Fresh ids made meanwhile do not disturb the others.
        captcha_.New();
        if (Get("/no/such/page").status != 404) wrong++;
      }
    });
  }
  // The threads capture locals by reference, so every one must be joined before `wrong` is read
  // and before those locals go out of scope.
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RouterTest, BindingAndErrors) {
  const RouteSpec table[] = {
      {"/a", Methods::kGetHead, "A"},
      {"/b", Methods::kGetHead, "Shared"},
      {"/c", Methods::kPost, "Shared"},
      {"/d", Methods::kGetHead, "D"},
  };
  Result<std::unique_ptr<Router>> router = Router::FromTable(table);
  ASSERT_TRUE(router.ok());
  // Each name appears once although "Shared" is used by two routes, in the order the table first
  // uses it.
  EXPECT_EQ((*router)->UnboundNames(), (std::vector<std::string>{"A", "Shared", "D"}));
  Status unknown = (*router)->Bind("Nope", [](http::Request&, http::Response&) {});
  EXPECT_EQ(unknown.message(), "unknown handler name: Nope");
  // Binding one name serves both routes that use it, GET on "/b" and POST on "/c".
  ASSERT_TRUE((*router)
                  ->Bind("Shared", [](http::Request& req, http::Response& resp) {
                    resp.Write("shared " + req.method);
                  })
                  .ok());
  // A bound name leaves the list; "A" and "D" stay unbound.
  EXPECT_EQ((*router)->UnboundNames(), (std::vector<std::string>{"A", "D"}));

  http::Handler handler = IntoHandler(std::move(router).value());
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/b", 200, "shared GET"},
      {"POST", "/c", 200, "shared POST"},
      {"GET", "/a", 404, "404 page not found\n"},
      {"GET", "*", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.method = c.method;
    req.raw_path = req.path = c.path;
    // Stale path variables are put in before the call; the handler must still run and answer
    // normally.
    req.path_params = {{"stale", "x"}};
    http::Response resp;
    handler(req, resp);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }

  const RouteSpec broken[] = {{"no-slash", Methods::kGetHead, "X"}};
  Result<std::unique_ptr<Router>> bad = Router::FromTable(broken);
  ASSERT_FALSE(bad.ok());
  // The error names the bad pattern before Parse's own message.
  EXPECT_EQ(bad.status().message(), "no-slash: pattern must start with /");
}

TEST(RouterTest, PathParamsReplaceStaleOnes) {
  const RouteSpec table[] = {{"/t/:aid", Methods::kGetHead, "T"}};
  auto router = Router::FromTable(table);
  ASSERT_TRUE(router.ok());
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE((*router)->Bind("T", [&](http::Request& req, http::Response&) {
    seen = req.path_params;
  }).ok());
  http::Request req;
  req.method = "GET";
  // "%37" decodes to "7", so the raw and decoded paths give the same value and the expected "aid"
  // does not depend on which of the two is matched.
  req.raw_path = "/t/%37";
  req.path = "/t/7";
  req.path_params = {{"stale", "x"}};
  http::Response resp;
  (*router)->Serve(req, resp);
  // The stale entry must be dropped, leaving only the pattern's own variable.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"aid", "7"}}));
}

}  // namespace
}  // namespace tarnwick::router
