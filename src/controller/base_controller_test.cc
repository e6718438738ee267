// BaseHandler served by the real HTTP server on a loopback port, over a real
// database file and the real template files.
#include "controller/base_controller.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/json_answer.h"
#include "http/http_date.h"
#include "http/server.h"
#include "http/testing.h"
#include "http/tls.h"
#include "tarndb/layout.h"
#include "util/cookie_codec.h"

namespace tarnwick::controller {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The test site: a few routes that each exercise one part of BaseHandler.
//   /tpl                           CurrentTpl
//   /set?name&value&days           SetCookie ("ok" or the error)
//   /get?name                      GetCookie
//   /del?name                      DelCookie
//   /user                          CurrentUser: "<id>|<error>"
//   /action?checks                 CheckAction with a named check set, then ok
//   /json                          a record answer with an extra key
//   /page?tpl&file&title           Render of layout.html and `file`
class TestSite {
 public:
  // The handler is built from `app` here, so the Application must outlive the site.
  explicit TestSite(system::Application& app) : base_(app) {}

  void Serve(http::Request& req, http::Response& resp) {
    if (req.path == "/tpl") {
      resp.Write(base_.CurrentTpl(req));
    } else if (req.path == "/set") {
      // The body is the Status text: "ok" on success, otherwise the error message such as "invalid
      // cookie name".
      Status st = base_.SetCookie(resp, req.QueryValue("name"), req.QueryValue("value"),
                                  std::stoi(req.QueryValue("days")));
      resp.Write(st.ToString());
    } else if (req.path == "/get") {
      resp.Write(base_.GetCookie(req, req.QueryValue("name")));
    } else if (req.path == "/del") {
      base_.DelCookie(resp, req.QueryValue("name"));
    } else if (req.path == "/user") {
      Result<model::User> user = base_.CurrentUser(resp, req);
      // Success gives "<id>|" and failure "0|<message>", so one string comparison checks both the
      // user and the error.
      resp.Write(user.ok() ? std::to_string(user->Id) + "|" : "0|" + user.status().message());
    } else if (req.path == "/action") {
      std::string name = req.QueryValue("checks");
      // Any name other than the four listed, such as "adminnotoken", selects kChecksAdminNoToken.
      const ActionChecks& checks = name == "token"    ? kChecksToken
                                   : name == "member" ? kChecksMember
                                   : name == "poster" ? kChecksPoster
                                   : name == "admin"  ? kChecksAdmin
                                                      : kChecksAdminNoToken;
      std::optional<ActionContext> ctx = base_.CheckAction(resp, req, checks);
      // On nullopt CheckAction has already written the refusal, so returning here keeps the answer
      // to that single JSON body.
      if (!ctx) return;
      WriteFixed(resp, kRspOk);
    } else if (req.path == "/json") {
      SetJsonContentType(resp);
      model::OrderedJson rsp = NormalRsp(200, "ok");
      // Extra keys follow retcode and retmsg; the title holds <, > and & so the test can see how
      // the encoder escapes them.
      rsp["aid"] = 7;
      rsp["title"] = "<a href='x'>&</a>";
      WriteJson(resp, rsp);
    } else if (req.path == "/page") {
      std::string tpl = req.QueryValue("tpl");
      PageData page;
      page.Title = req.QueryValue("title");
      page.IsMobile = tpl == kTplMobile;
      page.CurrentUser = base_.CurrentUserOrEmpty(resp, req);
      page.PageName = "home";
      page.ShowSideAd = true;
      // Node names carry HTML special characters so the page test can check that they come out
      // escaped.
      page.HotNodes = {{1, "Hot <one>", false}};
      page.NewestNodes = {{2, "New & shiny", false}};
      view::Value data = base_.PageValue(page);
      data["Links"] = view::Value::List();
      // The layout always goes first; the page file is added only when given, so /page without
      // `file` renders the layout alone.
      std::vector<std::string> files = {std::string(kLayoutFile)};
      if (!req.QueryValue("file").empty()) files.push_back(req.QueryValue("file"));
      base_.Render(resp, tpl, data, files).IgnoreError();
    } else {
      http::NotFound(req, resp);
    }
  }

  BaseHandler& base() { return base_; }

 private:
  BaseHandler base_;
};

// A temporary folder with the database file, the Application around it, and
// the test site on a loopback port.
class BaseHandlerTest : public ::testing::Test {
 protected:
  // The service secrets are filled in only so the page tests can show they never reach the output;
  // Secure and HttpOnly are on so they show in every Set-Cookie.
  void SetUp() override {
    app_.Cf.Site.Name = "Tarnwick <Test> Forum";
    app_.Cf.Site.Desc = "talk";
    app_.Cf.Site.QQClientSecret = "qq-secret";
    app_.Cf.Site.UpyunPw = "upyun-secret";
    app_.Cf.Main.ViewDir = std::string(TARNWICK_SOURCE_DIR) + "/views";
    app_.Cf.Main.CookieSecure = true;
    app_.Cf.Main.CookieHttpOnly = true;
    auto db = tarndb::DB::Open(dir_.path() + "/forum.db");
    ASSERT_TRUE(db.ok()) << db.status().message();
    app_.Db = std::move(*db);
    auto sc = util::CookieCodec::CreateRandom();
    ASSERT_TRUE(sc.ok());
    app_.Sc = std::move(*sc);
  }

  // The server is shut down first so no handler runs, then the site and its BaseHandler go, and
  // the database closes last.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5))
        .IgnoreError();
    server_.reset();
    site_.reset();
    if (app_.Db) app_.Db->Close().IgnoreError();
  }

  // Starts the site; call after changing app_.Cf.
  void Start(std::shared_ptr<http::TlsContext> tls = nullptr) {
    // The site is built here rather than in SetUp because the handler reads the Site settings in
    // its constructor; Cf changes must come before Start.
    site_ = std::make_unique<TestSite>(app_);
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.worker_threads = 4;
    options.tls = std::move(tls);
    // TLS requests address the server as localhost and plain ones as 127.0.0.1.
    scheme_ = options.tls ? "https://localhost:" : "http://127.0.0.1:";
    // The raw pointer in the handler stays valid because TearDown destroys the server before the
    // site.
    TestSite* site = site_.get();
    auto server = http::Server::Listen(
        options, [site](http::Request& req, http::Response& resp) { site->Serve(req, resp); });
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(*server);
    server_->Start();
  }

  http::testing::FetchResult Get(const std::string& path,
                                 std::vector<std::string> headers = {},
                                 http::testing::FetchOptions options = {}) {
    // The given headers replace any already in `options`.
    options.headers = std::move(headers);
    return http::testing::Fetch(scheme_ + std::to_string(server_->port()) + path, options);
  }

  // On a codec failure the test is marked failed and "" is returned, so the case then exercises a
  // missing cookie.
  std::string Encode(std::string_view name, std::string_view value) {
    auto enc = app_.Sc->Encode(name, value);
    EXPECT_TRUE(enc.ok());
    return enc.ok() ? *enc : "";
  }

  // The record is written straight into the user table; its Password lets the tests check that it
  // never appears in pages.
  void PutUser(uint64_t id, int64_t flag, const std::string& session) {
    model::User u;
    u.Id = id;
    u.Name = "user" + std::to_string(id);
    u.Flag = flag;
    u.Avatar = std::to_string(id);
    u.Password = "secret-credential";
    u.Session = session;
    ASSERT_TRUE(app_.Db->Hset(tarndb::layout::kUser, tarndb::I2b(id), model::EncodeRecord(u)).ok());
  }

  // "SessionID=<sealed uid:session>" as login would set it.
  std::string SessionCookie(const std::string& value) {
    return "Cookie: SessionID=" + Encode(kCookieSessionID, value);
  }

  http::testing::TempDir dir_;
  system::Application app_;
  std::unique_ptr<TestSite> site_;
  std::unique_ptr<http::Server> server_;
  std::string scheme_;
};

// The sealed value of the cookie in a Set-Cookie header.
std::string SealedValue(const std::string& set_cookie) {
  // Takes the text between the first '=' and the first ';': for "token=ABC; Path=/", eq is 5 and
  // semi is 9, giving substr(6, 3) = "ABC".
  size_t eq = set_cookie.find('=');
  size_t semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

TEST_F(BaseHandlerTest, CurrentTplCookieThenUserAgent) {
  Start();
  const std::string mobile_cookie = "Cookie: tpl=" + Encode("tpl", "mobile");
  const std::string desktop_cookie = "Cookie: tpl=" + Encode("tpl", "desktop");
  const std::string other_cookie = "Cookie: tpl=" + Encode("tpl", "tablet");
  // This value was sealed under the name "token" but is sent as tpl; it fails to decode, so the
  // User-Agent decides.
  const std::string foreign_cookie = "Cookie: tpl=" + Encode("token", "mobile");
  const std::string desktop_ua = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";
  const std::string iphone_ua = "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)";
  struct Case {
    std::vector<std::string> headers;
    const char* want;
  } cases[] = {
      {{}, "desktop"},
      {{desktop_ua}, "desktop"},
      {{iphone_ua}, "mobile"},
      {{mobile_cookie, desktop_ua}, "mobile"},
      {{desktop_cookie, iphone_ua}, "desktop"},
      {{other_cookie, iphone_ua}, "mobile"},
      {{other_cookie, desktop_ua}, "desktop"},
      {{foreign_cookie, desktop_ua}, "desktop"},  // sealed for another name
      {{"User-Agent: iPad"}, "desktop"},          // shorter than 6 bytes
      {{"User-Agent: xiPadx"}, "mobile"},
      {{"User-Agent: Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X)"}, "mobile"},
      {{"User-Agent: Mobile"}, "mobile"},
      {{"User-Agent: mobile browser"}, "desktop"},  // case-sensitive
      {{"User-Agent: webOS"}, "desktop"},           // 5 bytes
      {{"User-Agent: hpwOS/3.0"}, "mobile"},
      {{"User-Agent: Opera Mini/9"}, "mobile"},
      {{"User-Agent: Opera Mobx/9"}, "desktop"},
  };
  for (const Case& c : cases) {
    // The trace names the last header, which is the one each case varies.
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.back());
    auto r = Get("/tpl", c.headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(BaseHandlerTest, CookieRoundTripBetweenRequests) {
  Start();
  // The query value decodes to "v <x>:y", which holds a space, angle brackets and a colon.
  auto set = Get("/set?name=token&value=v%20%3Cx%3E%3Ay&days=1");
  ASSERT_EQ(set.body, "ok");
  ASSERT_EQ(set.HeaderCount("Set-Cookie"), 1);
  std::string header = set.Header("Set-Cookie");
  EXPECT_THAT(header, StartsWith("token="));
  EXPECT_THAT(header, HasSubstr("; Path=/; Expires="));
  EXPECT_THAT(header, ::testing::EndsWith(" GMT; HttpOnly; Secure; SameSite=Lax"));
  EXPECT_THAT(header, Not(HasSubstr("Domain")));
  // Adding 8 skips the length of "Expires=".
  size_t at = header.find("Expires=") + 8;
  auto expires = http::ParseHttpDate(header.substr(at, header.find(';', at) - at));
  ASSERT_TRUE(expires.has_value());
  int64_t now = std::time(nullptr);
  // One calendar day: 23 to 25 hours.
  EXPECT_GE(*expires, now + 23 * 3600 - 5);
  EXPECT_LE(*expires, now + 25 * 3600 + 5);

  std::string sealed = SealedValue(header);
  EXPECT_EQ(Get("/get?name=token", {"Cookie: token=" + sealed}).body, "v <x>:y");
  // Quoted, among other cookies, after a broken one of the same name.
  EXPECT_EQ(Get("/get?name=token", {"Cookie: a=1; token=junk;  token=\"" + sealed + "\"; b=2"}).body,
            "v <x>:y");
  // Tampered, or sent under another name: ignored.
  std::string tampered = sealed;
  // The middle character becomes 'A', or 'B' if it already was 'A', so the value always changes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Get("/get?name=token", {"Cookie: token=" + tampered}).body, "");
  // A value sealed for "token" does not decode under "tpl", because the codec binds each value to
  // its cookie name.
  EXPECT_EQ(Get("/get?name=tpl", {"Cookie: tpl=" + sealed}).body, "");
  EXPECT_EQ(Get("/get?name=token").body, "");
}

TEST_F(BaseHandlerTest, CookieAttributesFollowSettings) {
  // With both settings off, neither Secure nor HttpOnly may appear, while SameSite=Lax always
  // stays.
  app_.Cf.Main.CookieSecure = false;
  app_.Cf.Main.CookieHttpOnly = false;
  Start();
  auto set = Get("/set?name=tpl&value=mobile&days=365");
  std::string header = set.Header("Set-Cookie");
  EXPECT_THAT(header, ::testing::EndsWith(" GMT; SameSite=Lax"));
  EXPECT_THAT(header, AllOf(Not(HasSubstr("Secure")), Not(HasSubstr("HttpOnly"))));
  EXPECT_EQ(Get("/del?name=token").Header("Set-Cookie"),
            "token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; SameSite=Lax");
}

TEST_F(BaseHandlerTest, DelCookieAndRefusedCookies) {
  Start();
  EXPECT_EQ(Get("/del?name=SessionID").Header("Set-Cookie"),
            "SessionID=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; "
            "SameSite=Lax");
  // An empty name and a name containing ';' both yield no header.
  EXPECT_EQ(Get("/del?name=").HeaderCount("Set-Cookie"), 0);
  EXPECT_EQ(Get("/del?name=a%3Bb").HeaderCount("Set-Cookie"), 0);

  // The name decodes to "a=b", which is refused before anything is sealed.
  auto bad_name = Get("/set?name=a%3Db&value=x&days=1");
  EXPECT_EQ(bad_name.body, "invalid cookie name");
  EXPECT_EQ(bad_name.HeaderCount("Set-Cookie"), 0);
  // A 5000-byte value exceeds what the codec will seal, so SetCookie fails and adds nothing.
  auto too_long = Get("/set?name=token&value=" + std::string(5000, 'x') + "&days=1");
  EXPECT_EQ(too_long.body, "cookie value too long");
  EXPECT_EQ(too_long.HeaderCount("Set-Cookie"), 0);
}

TEST_F(BaseHandlerTest, CurrentUserSession) {
  // User 4 stores an empty session, which no cookie can match, and key 6 holds a record that is
  // not JSON.
  PutUser(3, 5, "sess0000000000000003");
  PutUser(4, 5, "");  // no session stored
  ASSERT_TRUE(app_.Db->Hset(tarndb::layout::kUser, tarndb::I2b(6), "not json").ok());
  Start();
  auto other_codec = util::CookieCodec::CreateRandom();
  ASSERT_TRUE(other_codec.ok());
  // A cookie sealed with a different random key does not decode, so it counts as missing rather
  // than as an unknown user.
  std::string old_run = *(*other_codec)->Encode(kCookieSessionID, "3:sess0000000000000003");

  // Every decodable but wrong value gives "user not found": a different session, no colon, an
  // empty session, an unknown or non-decimal id, an unreadable record, or extra text after the
  // session.
  struct Case {
    std::string cookie;
    const char* want;
  } cases[] = {
      {"", "0|SessionID cookie not found "},
      {"Cookie: SessionID=" + old_run, "0|SessionID cookie not found "},  // before a restart
      {SessionCookie("3:sess0000000000000004"), "0|user not found"},       // logged in elsewhere
      {SessionCookie("3"), "0|user not found"},
      {SessionCookie("3:"), "0|user not found"},
      {SessionCookie("4:"), "0|user not found"},
      {SessionCookie("99:sess0000000000000003"), "0|user not found"},
      {SessionCookie("x3:sess0000000000000003"), "0|user not found"},
      {SessionCookie("6:"), "0|user not found"},
      {SessionCookie("3:sess0000000000000003:x"), "0|user not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    std::vector<std::string> headers;
    if (!c.cookie.empty()) headers.push_back(c.cookie);
    auto r = Get("/user", headers);
    EXPECT_EQ(r.body, c.want);
    // A failed session lookup never renews the cookie.
    EXPECT_EQ(r.HeaderCount("Set-Cookie"), 0);
  }

  // A valid session: the user, and the cookie renewed for a year.
  auto r = Get("/user", {SessionCookie("3:sess0000000000000003")});
  EXPECT_EQ(r.body, "3|");
  ASSERT_EQ(r.HeaderCount("Set-Cookie"), 1);
  std::string header = r.Header("Set-Cookie");
  EXPECT_THAT(header, StartsWith("SessionID="));
  auto renewed = app_.Sc->Decode(kCookieSessionID, SealedValue(header));
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(*renewed, "3:sess0000000000000003");
  size_t at = header.find("Expires=") + 8;
  auto expires = http::ParseHttpDate(header.substr(at, header.find(';', at) - at));
  ASSERT_TRUE(expires.has_value());
  // 365 days, allowing an hour for a daylight-saving change plus 5 seconds.
  EXPECT_NEAR(static_cast<double>(*expires - std::time(nullptr)), 365.0 * 86400, 3600 + 5);
  // The renewed cookie works in turn.
  EXPECT_EQ(Get("/user", {"Cookie: " + header.substr(0, header.find(';'))}).body, "3|");

  // A login sets the cookie the same way.
  http::Response login;
  // SetSessionCookie is called directly on a bare Response, and its cookie must then log in over
  // HTTP.
  ASSERT_TRUE(site_->base().SetSessionCookie(login, 3, "sess0000000000000003").ok());
  std::string login_cookie(login.headers.Get("Set-Cookie"));
  EXPECT_EQ(Get("/user", {"Cookie: " + login_cookie.substr(0, login_cookie.find(';'))}).body,
            "3|");
}

TEST_F(BaseHandlerTest, ActionChecksInOrderWithFixedAnswers) {
  // Flags 1, 5 and 99 straddle the thresholds: the cases show flag 1 fails the posting check, 5
  // passes it but fails admin, and 99 passes admin.
  PutUser(3, 5, "s3");
  PutUser(4, 1, "s4");
  PutUser(5, 99, "s5");
  Start();
  const std::string token = "token=" + Encode(kCookieToken, "tok");
  // The token goes first when present; an empty session value leaves SessionID out.
  auto cookie = [&](const std::string& session_value, bool with_token) {
    std::string c = "Cookie: ";
    if (with_token) c += token + "; ";
    if (!session_value.empty()) c += "SessionID=" + Encode(kCookieSessionID, session_value);
    return c;
  };
  struct Case {
    const char* checks;
    std::string cookie;
    const char* want;
  } cases[] = {
      {"token", cookie("", false), R"({"retcode":400,"retmsg":"token cookie missed"})"},
      {"token", "Cookie: token=forged", R"({"retcode":400,"retmsg":"token cookie missed"})"},
      {"token", cookie("", true), R"({"retcode":200,"retmsg":"ok"})"},
      // The token is checked before the session.
      {"member", cookie("3:s3", false), R"({"retcode":400,"retmsg":"token cookie missed"})"},
      {"member", cookie("", true), R"({"retcode":401,"retmsg":"authored require"})"},
      {"member", cookie("4:s4", true), R"({"retcode":200,"retmsg":"ok"})"},
      {"poster", cookie("4:s4", true), R"({"retcode":403,"retmsg":"user flag err"})"},
      {"poster", cookie("3:s3", true), R"({"retcode":200,"retmsg":"ok"})"},
      {"admin", cookie("3:bad", true), R"({"retcode":401,"retmsg":"authored err"})"},
      {"admin", cookie("3:s3", true), R"({"retcode":403,"retmsg":"flag forbidden"})"},
      {"admin", cookie("5:s5", true), R"({"retcode":200,"retmsg":"ok"})"},
      {"adminnotoken", cookie("5:s5", false), R"({"retcode":200,"retmsg":"ok"})"},
      {"adminnotoken", cookie("", false), R"({"retcode":401,"retmsg":"authored err"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.checks) + " " + c.cookie);
    auto r = Get(std::string("/action?checks=") + c.checks, {c.cookie});
    // Refusals still answer HTTP 200; the outcome is carried by retcode in the JSON body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(BaseHandlerTest, RecordAnswerIsEncodedOnOneLine) {
  Start();
  auto r = Get("/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r.body,
            "{\"retcode\":200,\"retmsg\":\"ok\",\"aid\":7,"
            "\"title\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\"}\n");
}

// The page test runs once for each template set.
class RenderTest : public BaseHandlerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenderTest, LayoutAndExamplePage) {
  PutUser(3, 5, "s3");
  Start();
  const std::string tpl = GetParam();
  // The title decodes to "<b>Hi & bye</b>" and must appear escaped, never as markup.
  auto r = Get("/page?tpl=" + tpl + "&file=example.html&title=%3Cb%3EHi%20%26%20bye%3C%2Fb%3E");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Server"), "Tarnwick");
  EXPECT_THAT(r.body, AllOf(StartsWith("<!DOCTYPE html>"), HasSubstr("Tarnwick &lt;Test&gt; Forum"),
                            HasSubstr("<title>&lt;b&gt;Hi &amp; bye&lt;/b&gt;</title>"),
                            Not(HasSubstr("<b>Hi")), HasSubstr("class=\"" + tpl),
                            HasSubstr("href=\"/login\""), HasSubstr("No topics yet.")));
  // PageValue leaves the service secrets out of SiteCf, so they cannot appear anywhere in the
  // page.
  EXPECT_THAT(r.body, AllOf(Not(HasSubstr("qq-secret")), Not(HasSubstr("upyun-secret"))));
  // The node names are checked only for the desktop set.
  if (tpl == "desktop") {
    EXPECT_THAT(r.body, AllOf(HasSubstr("Hot &lt;one&gt;"), HasSubstr("New &amp; shiny")));
  }

  // Signed in: the layout shows the reader, and the session cookie renews.
  auto in = Get("/page?tpl=" + tpl + "&file=example.html&title=t", {SessionCookie("3:s3")});
  ASSERT_EQ(in.status, 200);
  EXPECT_THAT(in.body, AllOf(HasSubstr("href=\"/member/3\""), HasSubstr("user3"),
                             HasSubstr("href=\"/logout\""), Not(HasSubstr("secret-credential")),
                             Not(HasSubstr("\"/login\""))));
  // The one Set-Cookie is the renewed session.
  EXPECT_EQ(in.HeaderCount("Set-Cookie"), 1);

  // The layout alone.
  auto alone = Get("/page?tpl=" + tpl + "&title=alone");
  ASSERT_EQ(alone.status, 200);
  EXPECT_THAT(alone.body, AllOf(HasSubstr("<title>alone</title>"), Not(HasSubstr("No topics yet."))));
}

INSTANTIATE_TEST_SUITE_P(Sets, RenderTest, ::testing::Values("desktop", "mobile"));

TEST_F(BaseHandlerTest, BrokenTemplatesGiveA500AndServingGoesOn) {
  http::testing::TempDir views;
  // In the smallest working set, the layout defines "tarnwick" and calls block "content", which
  // each page file defines.
  views.Write("desktop/layout.html",
                  "{{define \"tarnwick\"}}<p>{{.Title}}</p>{{block \"content\" .}}{{end}}{{end}}");
  views.Write("desktop/ok.html", "{{define \"content\"}}<i>v1</i>{{end}}");
  views.Write("desktop/broken.html", "{{define \"content\"}}{{.Title{{end}}");
  views.Write("desktop/fails.html", "{{define \"content\"}}x{{.Title.Deeper.Still}}{{end}}");
  app_.Cf.Main.ViewDir = views.path();
  Start();

  auto ok = Get("/page?tpl=desktop&file=ok.html&title=T");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<p>T</p><i>v1</i>");

  // These cover a missing file, a parse error, a run-time failure (field lookup on a string), and
  // a name that decodes to "../escape.html", outside the set's folder.
  for (const char* file : {"missing.html", "broken.html", "fails.html", "..%2Fescape.html"}) {
    SCOPED_TRACE(file);
    ::testing::internal::CaptureStderr();
    auto r = Get(std::string("/page?tpl=desktop&title=T&file=") + file);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "500 internal server error\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_THAT(log, HasSubstr(" render desktop layout.html,"));
  }
  // A missing set.
  EXPECT_EQ(Get("/page?tpl=tablet&file=ok.html").status, 500);

  // The server goes on, and a changed template shows on the next request.
  views.Write("desktop/ok.html", "{{define \"content\"}}<i>version two</i>{{end}}");
  auto again = Get("/page?tpl=desktop&file=ok.html&title=T");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "<p>T</p><i>version two</i>");
}

TEST_F(BaseHandlerTest, RenderWithoutFilesTouchesNothing) {
  BaseHandler base(app_);
  http::Response resp;
  // With no files Render fails early, leaving the status at its default 200 and the headers and
  // body empty.
  Status st = base.Render(resp, "desktop", view::Value::Map(), {});
  EXPECT_EQ(st.message(), "File path can not be empty ");
  EXPECT_TRUE(resp.headers.empty());
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.status, 200);
}

TEST_F(BaseHandlerTest, PageValueHasCommonFieldsAndNoSecrets) {
  BaseHandler base(app_);
  PageData page;
  page.Title = "t";
  page.IsMobile = true;
  page.CurrentUser.Id = 3;
  page.CurrentUser.Password = "cred";
  page.CurrentUser.Session = "sess";
  page.HotNodes = {{1, "a", false}, {2, "b", true}};
  view::Value v = base.PageValue(page);
  const view::ValueMap& m = v.as_map();
  std::vector<std::string> keys;
  // Keys are read by position, so the check confirms the declared order with SiteCf first.
  for (size_t i = 0; i < m.size(); ++i) keys.push_back(m.key(i));
  EXPECT_THAT(keys, ::testing::ElementsAre("SiteCf", "Title", "Keywords", "Description", "IsMobile",
                                         "CurrentUser", "PageName", "ShowPostTopAd",
                                         "ShowPostBotAd", "ShowSideAd", "HotNodes",
                                         "NewestNodes"));
  EXPECT_EQ(v.Find("SiteCf")->Find("Name")->as_string(), "Tarnwick <Test> Forum");
  EXPECT_EQ(v.Find("SiteCf")->Find("QQClientSecret"), nullptr);
  EXPECT_EQ(v.Find("SiteCf")->Find("UpyunPw"), nullptr);
  const view::Value* user = v.Find("CurrentUser");
  EXPECT_EQ(user->Find("Id")->as_uint(), 3u);
  EXPECT_EQ(user->Find("Password"), nullptr);
  EXPECT_EQ(user->Find("Session"), nullptr);
  // The user value shows HasPassword, true because Password was set, while Password and Session
  // themselves are absent.
  EXPECT_TRUE(user->Find("HasPassword")->as_bool());
  ASSERT_EQ(v.Find("HotNodes")->as_list().size(), 2u);
  EXPECT_TRUE(v.Find("HotNodes")->as_list()[1].Find("Hidden")->as_bool());
  EXPECT_TRUE(v.Find("NewestNodes")->as_list().empty());
  // Pages add their own fields at the top level.
  v["Cobj"] = view::Value::Map({{"Id", 1}});
  EXPECT_EQ(v.as_map().key(v.as_map().size() - 1), "Cobj");
}

// Cookies set over HTTP/2 with TLS must carry the token and session back through the admin checks.
TEST_F(BaseHandlerTest, TokensAndCookiesOverHttp2) {
  std::string cert = dir_.path() + "/cert.pem", key = dir_.path() + "/key.pem";
  ASSERT_TRUE(http::testing::WriteTestCertificate(cert, key).ok());
  auto tls = http::TlsContext::Create();
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE((*tls)->LoadPemFiles(cert, key).ok());
  PutUser(5, 99, "s5");
  Start(*tls);
  http::testing::FetchOptions h2;
  h2.http2 = true;
  h2.ca_file = cert;

  auto set = Get("/set?name=token&value=abc&days=1", {}, h2);
  // An http_version of 20 means the exchange used HTTP/2.
  ASSERT_EQ(set.http_version, 20);
  std::string sealed = SealedValue(set.Header("Set-Cookie"));
  auto got = Get("/action?checks=admin", {"Cookie: token=" + sealed + "; SessionID=" +
                                          Encode(kCookieSessionID, "5:s5")}, h2);
  EXPECT_EQ(got.http_version, 20);
  EXPECT_EQ(got.body, R"({"retcode":200,"retmsg":"ok"})");
}

TEST_F(BaseHandlerTest, NewAndKeptTokens) {
  BaseHandler base(app_);
  http::Response first;
  auto token = base.SetNewToken(first);
  ASSERT_TRUE(token.ok());
  // A new token is a 20-byte id.
  EXPECT_EQ(token->size(), 20u);
  std::string header(first.headers.Get("Set-Cookie"));
  ASSERT_THAT(header, StartsWith("token="));

  // A browser that has one keeps it; one without gets a fresh one.
  http::Request with;
  with.headers.Add("Cookie", header.substr(0, header.find(';')));
  http::Response kept;
  auto same = base.EnsureToken(kept, with);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *token);
  // A browser whose token still decodes keeps it, and no Set-Cookie is added.
  EXPECT_FALSE(kept.headers.Has("Set-Cookie"));

  http::Request without;
  http::Response issued;
  auto fresh = base.EnsureToken(issued, without);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *token);
  EXPECT_TRUE(issued.headers.Has("Set-Cookie"));
}

}  // namespace
}  // namespace tarnwick::controller
