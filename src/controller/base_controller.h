// BaseHandler: the one receiver of every page and form action of the site,
// and what they all share: rendering a page from the template files, the
// choice of the desktop or mobile template set, the site's cookies (sealed
// by the application's cookie codec), the login session, the common page
// data, the form token, and the order of checks of form actions.
//
// Cookies: every cookie is written with Path=/, Secure and HttpOnly as the
// Main settings CookieSecure and CookieHttpOnly say, SameSite=Lax, no
// domain, and an expiry a number of calendar days from now. Their values
// pass through the cookie codec; a cookie that does not decode counts as
// missing.
//
// Pages: Render answers 500 with a short plain text (and logs the cause)
// when the template files cannot be read, do not parse, or fail to run; the
// client never gets a half-written page and the server goes on serving.
//
// Thread safety: one BaseHandler serves all request threads at once. App is
// only read (its database and codec are safe for concurrent use); the
// template cache guards itself; the Site value and the User-Agent pattern
// are built in the constructor and never change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/json_answer.h"
#include "http/request.h"
#include "http/response.h"
#include "model/category.h"
#include "model/user.h"
#include "system/application.h"
#include "tarndb/layout.h"
#include "util/status.h"
#include "view/set_cache.h"
#include "view/value.h"

namespace re2 {
class RE2;
}

namespace tarnwick::controller {

// Cookie names.
inline constexpr std::string_view kCookieSessionID = "SessionID";
inline constexpr std::string_view kCookieToken = "token";
inline constexpr std::string_view kCookieTpl = "tpl";
inline constexpr std::string_view kCookieQQUrlState = "QQUrlState";
inline constexpr std::string_view kCookieWeiboUrlState = "WeiboUrlState";
// Cookie lifetimes in days.
inline constexpr int kSessionCookieDays = 365;
inline constexpr int kTokenCookieDays = 1;
inline constexpr int kTplCookieDays = 1;
inline constexpr int kUrlStateCookieDays = 1;

// Template sets.
inline constexpr std::string_view kTplDesktop = "desktop";
inline constexpr std::string_view kTplMobile = "mobile";
inline constexpr std::string_view kLayoutFile = "layout.html";
// A User-Agent of at least kMinMobileUserAgentLength bytes that matches this
// pattern anywhere (case-sensitive) gets the mobile set.
inline constexpr std::string_view kMobileUserAgentPattern =
    "Mobile|iP(hone|od|ad)|Android|BlackBerry|IEMobile|Kindle|NetFront|Silk-Accelerated|"
    "(hpw|web)OS|Fennec|Minimo|Opera M(obi|ini)|Blazer|Dolfin|Dolphin|Skyfire|Zune";
inline constexpr size_t kMinMobileUserAgentLength = 6;

// Page headers.
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kServerName = "Tarnwick";
// The answer to a page whose templates cannot be loaded or run.
inline constexpr int kRenderFailureStatus = 500;
inline constexpr std::string_view kRenderFailureText = "500 internal server error";

// Error texts.
inline constexpr std::string_view kErrFilePathEmpty = "File path can not be empty ";
inline constexpr std::string_view kErrSessionCookieNotFound = "SessionID cookie not found ";
inline constexpr std::string_view kErrInvalidCookieName = "invalid cookie name";

// The data every HTML page carries. PageValue turns it into the page's
// view::Value, to which each page adds its own fields at the top level.
struct PageData {
  std::string Title;
  std::string Keywords;
  std::string Description;
  bool IsMobile = false;          // the template set is "mobile"
  model::User CurrentUser;        // zero (Id 0) for visitors
  std::string PageName;           // "home", "user_login_register" ...
  bool ShowPostTopAd = false;
  bool ShowPostBotAd = false;
  bool ShowSideAd = false;
  std::vector<model::CategoryMini> HotNodes;
  std::vector<model::CategoryMini> NewestNodes;
};

// The checks a form action runs, in this order, after setting the JSON
// content type: the token cookie, the session, the user's flag. Each check
// is skipped when its refusal text is empty.
struct ActionChecks {
  // Refusal when the token cookie is missing or does not decode.
  std::string_view token_refusal = {};
  // Refusal when nobody is logged in (kRspAuthoredRequire or kRspAuthoredErr).
  std::string_view login_refusal = {};
  // Refusal when the user's Flag is below min_flag (needs login_refusal).
  std::string_view flag_refusal = {};
  int64_t min_flag = 0;
};

// Common check sets.
// Token only (login and registration).
inline constexpr ActionChecks kChecksToken{.token_refusal = kRspTokenCookieMissed};
// Token and session (settings).
inline constexpr ActionChecks kChecksMember{.token_refusal = kRspTokenCookieMissed,
                                            .login_refusal = kRspAuthoredRequire};
// Token, session and the posting flag (topic posting).
inline constexpr ActionChecks kChecksPoster{.token_refusal = kRspTokenCookieMissed,
                                            .login_refusal = kRspAuthoredRequire,
                                            .flag_refusal = kRspUserFlagErr,
                                            .min_flag = tarndb::layout::kFlagMember};
// Token, session and administrator rights (administration lists).
inline constexpr ActionChecks kChecksAdmin{.token_refusal = kRspTokenCookieMissed,
                                           .login_refusal = kRspAuthoredErr,
                                           .flag_refusal = kRspFlagForbidden,
                                           .min_flag = tarndb::layout::kFlagAdmin};
// Session and administrator rights without a token (comment and user edits).
inline constexpr ActionChecks kChecksAdminNoToken{.login_refusal = kRspAuthoredErr,
                                                  .flag_refusal = kRspFlagForbidden,
                                                  .min_flag = tarndb::layout::kFlagAdmin};

// What the checks found: the token cookie's value (empty when not
// required) and the logged-in user (zero when the session was not checked).
struct ActionContext {
  std::string token;
  model::User user;
};

class BaseHandler {
 public:
  // Builds the shared page value of the Site settings and the User-Agent
  // pattern. Requires: app.Cf filled (Application::Init); `app` outlives
  // the handler and its Db and Sc are set before requests arrive.
  explicit BaseHandler(system::Application& app);
  ~BaseHandler();
  BaseHandler(const BaseHandler&) = delete;
  BaseHandler& operator=(const BaseHandler&) = delete;

  // The shared application: configuration, database, cookie codec.
  system::Application& App;

  // Renders `files` (kLayoutFile first, then the page's file) of template
  // set `tpl` ("desktop" or "mobile") under Main ViewDir, running the
  // template "tarnwick" on `data`, and appends the page to the response with
  // the headers Content-Type kHtmlContentType and Server kServerName.
  // Errors: kErrFilePathEmpty with no files (the response is untouched);
  // the template loader's or executor's text when a file is missing, does
  // not parse or fails to run; then the response is replaced by
  // kRenderFailureStatus with kRenderFailureText and the cause is logged.
  Status Render(http::Response& response, std::string_view tpl, const view::Value& data,
                const std::vector<std::string>& files) const;

  // "desktop" or "mobile": the tpl cookie when it decodes to one of these,
  // else "mobile" for a User-Agent that matches kMobileUserAgentPattern
  // (and has at least kMinMobileUserAgentLength bytes), else "desktop".
  std::string CurrentTpl(const http::Request& request) const;

  // Seals `value` under `name` with the codec and adds a Set-Cookie that
  // expires `days` calendar days from now. Errors: kErrInvalidCookieName;
  // the codec's error (value too long). On error nothing is added.
  Status SetCookie(http::Response& response, std::string_view name, std::string_view value,
                   int days) const;

  // The decoded value of the first cookie called `name` that decodes; ""
  // when there is none.
  std::string GetCookie(const http::Request& request, std::string_view name) const;

  // Adds a Set-Cookie that makes the browser drop cookie `name`: empty
  // value, Expires 1 January 1970 00:00:00 GMT. Nothing for an empty or
  // invalid name.
  void DelCookie(http::Response& response, std::string_view name) const;

  // The logged-in user: the SessionID cookie holds "<decimal user id>:<session
  // id>", and the user record's session must equal that session id (not
  // empty). On success the cookie is renewed for kSessionCookieDays.
  // Errors: kErrSessionCookieNotFound when the cookie is missing or does
  // not decode; model::kErrUserNotFound in every other case.
  Result<model::User> CurrentUser(http::Response& response, const http::Request& request) const;
  // Starts the browser's login session: sets SessionID to "<decimal uid>:"
  // + `session` for kSessionCookieDays. The caller has stored `session` as
  // the user's Session first. Errors: those of SetCookie.
  Status SetSessionCookie(http::Response& response, uint64_t uid,
                          std::string_view session) const;
  // CurrentUser, or a zero user (Id 0) on any error.
  model::User CurrentUserOrEmpty(http::Response& response, const http::Request& request) const;

  // The page value of `page`: a map with SiteCf (the Site settings, shared,
  // without service secrets), then the members of PageData in declared
  // order. Pages add their own fields to it.
  view::Value PageValue(const PageData& page) const;

  // Sets the token cookie to a fresh unique id for kTokenCookieDays and
  // returns the id. Errors: those of SetCookie.
  Result<std::string> SetNewToken(http::Response& response) const;
  // The token cookie's value; when the browser has none that decodes, a
  // new one as SetNewToken.
  Result<std::string> EnsureToken(http::Response& response, const http::Request& request) const;

  // Sets the JSON content type, then runs `checks` in order. Returns what
  // they found, or nullopt after writing the refusal of the first check
  // that failed (the action then stops).
  std::optional<ActionContext> CheckAction(http::Response& response,
                                           const http::Request& request,
                                           const ActionChecks& checks) const;

 private:
  std::shared_ptr<const view::Value> site_cf_;
  std::unique_ptr<const re2::RE2> mobile_user_agent_;
  mutable view::SetCache templates_;
};

}  // namespace tarnwick::controller
