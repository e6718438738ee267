// One BaseHandler serving many requests at once: sessions, cookies and pages
// of different readers must not mix.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/base_controller.h"
#include "http/server.h"
#include "http/testing.h"
#include "tarndb/layout.h"
#include "util/cookie_codec.h"

namespace tarnwick::controller {
namespace {


// Bounded load: kClients threads, kRequestsPerClient requests each.
constexpr int kClients = 6;
// Each client alternates its requests: odd i fetch /user and even i fetch the page, so each client
// makes ten of each kind.
constexpr int kRequestsPerClient = 20;

// Six clients, each with its own session and token cookie, hit four worker threads at once; any
// reply carrying another client's id, token, title or template set counts as a failure.
TEST(BaseHandlerConcurrencyTest, ParallelReadersKeepTheirOwnSessionsAndPages) {
  http::testing::TempDir dir;
  system::Application app;
  app.Cf.Site.Name = "Parallel Forum";
  app.Cf.Main.ViewDir = std::string(TARNWICK_SOURCE_DIR) + "/views";
  auto db = tarndb::DB::Open(dir.path() + "/forum.db");
  ASSERT_TRUE(db.ok()) << db.status().message();
  app.Db = std::move(*db);
  auto sc = util::CookieCodec::CreateRandom();
  ASSERT_TRUE(sc.ok());
  app.Sc = std::move(*sc);
  // User ids run from 1 to kClients and each stores "session<id>", so client c's cookie
  // "c:sessionc" matches only its own record.
  for (uint64_t id = 1; id <= kClients; ++id) {
    model::User u;
    u.Id = id;
    u.Name = "reader" + std::to_string(id);
    u.Flag = 5;
    u.Session = "session" + std::to_string(id);
    ASSERT_TRUE(app.Db->Hset(tarndb::layout::kUser, tarndb::I2b(id), model::EncodeRecord(u)).ok());
  }

  BaseHandler base(app);
  auto server = http::Server::Listen(
      http::ServerOptions{.host = "127.0.0.1", .worker_threads = 4},
      [&base](http::Request& req, http::Response& resp) {
        // Both routes read the session first, so every valid request renews the SessionID cookie;
        // that renewal is the one Set-Cookie the page check expects.
        model::User user = base.CurrentUserOrEmpty(resp, req);
        if (req.path == "/user") {
          // The body "<id> <token>" exposes any mix-up: client 3 must get exactly "3 tok3".
          resp.Write(std::to_string(user.Id) + " " + base.GetCookie(req, kCookieToken));
          return;
        }
        std::string tpl = base.CurrentTpl(req);
        PageData page;
        page.Title = "page of " + user.Name;
        page.IsMobile = tpl == kTplMobile;
        page.CurrentUser = user;
        page.PageName = "home";
        view::Value data = base.PageValue(page);
        data["Links"] = view::Value::List();
        base.Render(resp, tpl, data, {"layout.html", "example.html"}).IgnoreError();
      });
  ASSERT_TRUE(server.ok()) << server.status().message();
  (*server)->Start();
  const std::string base_url = "http://127.0.0.1:" + std::to_string((*server)->port());

  // The counter is atomic because all client threads increment it concurrently.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 1; c <= kClients; ++c) {
    clients.emplace_back([&, c] {
      std::string id = std::to_string(c);
      auto session = app.Sc->Encode(kCookieSessionID, id + ":session" + id);
      auto token = app.Sc->Encode(kCookieToken, "tok" + id);
      if (!session.ok() || !token.ok()) {
        ++failures;
        return;
      }
      http::testing::FetchOptions options;
      // Odd clients send an iPhone User-Agent and get the mobile set; "Desktop/1.0" matches none
      // of the mobile words, so even clients get desktop.
      options.headers = {"Cookie: SessionID=" + *session + "; token=" + *token,
                         c % 2 ? "User-Agent: Mozilla/5.0 (iPhone)" : "User-Agent: Desktop/1.0"};
      for (int i = 0; i < kRequestsPerClient; ++i) {
        if (i % 2) {
          auto r = http::testing::Fetch(base_url + "/user", options);
          if (r.status != 200 || r.body != id + " tok" + id) ++failures;
        } else {
          auto r = http::testing::Fetch(base_url + "/", options);
          bool mobile = c % 2;
          // The title proves the page was built from this client's session, the class proves the
          // template set, and exactly one Set-Cookie proves only the session was renewed.
          if (r.status != 200 || r.body.find("page of reader" + id + "</title>") == std::string::npos ||
              r.body.find(mobile ? "class=\"mobile" : "class=\"desktop") == std::string::npos ||
              r.HeaderCount("Set-Cookie") != 1) {
            ++failures;
          }
        }
      }
    });
  }
  // All clients must finish before the counter is read.
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The server is stopped with a five-second deadline and destroyed before the database closes, so
  // no handler can still be using it.
  EXPECT_TRUE((*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)).ok());
  server->reset();
  app.Db->Close().IgnoreError();
}

}  // namespace
}  // namespace tarnwick::controller
