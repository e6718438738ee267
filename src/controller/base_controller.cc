/*
 * Implements the helpers that all controllers share: rendering templates into a response, picking
 * the desktop or mobile template set, setting, reading and deleting cookies encoded through
 * App.Sc, finding the logged-in user from the session cookie, and gating JSON actions. The
 * constructor builds the site value, the compiled mobile User-Agent pattern and the template set
 * once, and the const methods only read them afterwards. The session cookie holds "uid:session":
 * SetSessionCookie writes it, and each successful CurrentUser lookup writes it again with a fresh
 * expiry.
 */
#include "controller/base_controller.h"

#include <ctime>
#include <utility>

#include <re2/re2.h>

#include "controller/cookie.h"
#include "controller/json_answer.h"
#include "controller/page_value.h"
#include "tarndb/tarndb.h"
#include "util/log.h"
#include "util/unique_id.h"

namespace tarnwick::controller {

namespace {

// Matching only needs a yes or no, so captures are turned off. RE2's own error logging is off, and
// a bad pattern instead stops the program through log::Fatal with RE2's error text, during handler
// construction.
std::unique_ptr<const re2::RE2> CompileMobilePattern() {
  re2::RE2::Options options;
  options.set_never_capture(true);
  options.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(
      re2::StringPiece(kMobileUserAgentPattern.data(), kMobileUserAgentPattern.size()), options);
  if (!re->ok()) log::Fatal("mobile User-Agent pattern:", re->error());
  return re;
}

// Comma-joined with no spaces, for the log line; an empty list gives "".
std::string JoinNames(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) {
    if (!out.empty()) out += ",";
    out += f;
  }
  return out;
}

}  // namespace

// The site configuration is converted once and shared by every page through view::Value::Shared.
BaseHandler::BaseHandler(system::Application& app)
    : App(app),
      site_cf_(std::make_shared<const view::Value>(SiteValue(app.Cf.Site))),
      mobile_user_agent_(CompileMobilePattern()),
      templates_(app.Cf.Main.ViewDir) {
  // Loads the local time zone once, before request threads use it.
  tzset();
}

BaseHandler::~BaseHandler() = default;

// An empty file list is refused before any header is set. On a render failure the error is logged,
// an error reply with kRenderFailureStatus is written, and the template's error is returned.
Status BaseHandler::Render(http::Response& response, std::string_view tpl,
                           const view::Value& data, const std::vector<std::string>& files) const {
  if (files.empty()) return Status::Error(kErrFilePathEmpty);
  response.headers.Set("Content-Type", std::string(kHtmlContentType));
  response.headers.Set("Server", std::string(kServerName));
  std::string page;
  Status st = templates_.Render(tpl, files, data, &page);
  if (!st.ok()) {
    log::Println("render", tpl, JoinNames(files), "failed:", st.message());
    response.Error(kRenderFailureStatus, kRenderFailureText);
    return st;
  }
  response.Write(page);
  return Status::OK();
}

std::string BaseHandler::CurrentTpl(const http::Request& request) const {
  std::string tpl = GetCookie(request, kCookieTpl);
  // A cookie naming either known template wins. Otherwise a User-Agent of at least
  // kMinMobileUserAgentLength that partially matches the pattern selects mobile, and anything
  // else, including a shorter agent, gets desktop.
  if (tpl == kTplDesktop || tpl == kTplMobile) return tpl;
  std::string_view agent = request.headers.Get("User-Agent");
  if (agent.size() >= kMinMobileUserAgentLength &&
      re2::RE2::PartialMatch(re2::StringPiece(agent.data(), agent.size()), *mobile_user_agent_)) {
    return std::string(kTplMobile);
  }
  return std::string(kTplDesktop);
}

Status BaseHandler::SetCookie(http::Response& response, std::string_view name,
                              std::string_view value, int days) const {
  // Invalid names are refused before encoding. The value is encoded together with its name, and
  // the expiry is now plus `days` counted in local time by AddLocalDays.
  if (!IsValidCookieName(name)) return Status::Error(kErrInvalidCookieName);
  ASSIGN_OR_RETURN(std::string encoded, App.Sc->Encode(name, value));
  int64_t expires = AddLocalDays(static_cast<int64_t>(std::time(nullptr)), days);
  response.headers.Add("Set-Cookie",
                       FormatSetCookie(name, encoded, expires,
                                       {App.Cf.Main.CookieSecure, App.Cf.Main.CookieHttpOnly}));
  return Status::OK();
}

std::string BaseHandler::GetCookie(const http::Request& request, std::string_view name) const {
  // A request may carry several cookies with this name; the first one that decodes wins, and ""
  // means none did.
  for (const std::string& encoded : CookieValues(request.headers, name)) {
    Result<std::string> value = App.Sc->Decode(name, encoded);
    if (value.ok()) return std::move(*value);
  }
  return "";
}

void BaseHandler::DelCookie(http::Response& response, std::string_view name) const {
  // Deletion sends the same name with an empty value and expiry 0. An invalid name is ignored
  // without an error.
  if (!IsValidCookieName(name)) return;
  response.headers.Add("Set-Cookie",
                       FormatSetCookie(name, "", 0,
                                       {App.Cf.Main.CookieSecure, App.Cf.Main.CookieHttpOnly}));
}

Result<model::User> BaseHandler::CurrentUser(http::Response& response,
                                             const http::Request& request) const {
  std::string value = GetCookie(request, kCookieSessionID);
  if (value.empty()) return Status::Error(kErrSessionCookieNotFound);
  // The value is split at its first colon. For "42:abc", the id text is "42" and the session is
  // "abc". A value with no colon counts as an unknown user.
  size_t colon = value.find(':');
  if (colon == std::string::npos) return Status::Error(model::kErrUserNotFound);
  std::string_view session = std::string_view(value).substr(colon + 1);
  std::string key = tarndb::DS2b(std::string_view(value).substr(0, colon));
  // An empty session id never matches: accounts without a session (or a
  // record whose session failed to decode) cannot be entered this way.
  if (key.empty() || session.empty()) return Status::Error(model::kErrUserNotFound);
  Result<model::User> user = model::UserGetById(*App.Db, tarndb::B2i(key));
  // The stored Session must equal the cookie's session part exactly.
  if (!user.ok() || user->Session != session) return Status::Error(model::kErrUserNotFound);
  // A successful lookup re-sends the cookie, extending its life by kSessionCookieDays. A failure
  // to set it does not affect the returned user.
  SetCookie(response, kCookieSessionID, value, kSessionCookieDays).IgnoreError();
  return user;
}

Status BaseHandler::SetSessionCookie(http::Response& response, uint64_t uid,
                                     std::string_view session) const {
  return SetCookie(response, kCookieSessionID, std::to_string(uid) + ":" + std::string(session),
                   kSessionCookieDays);
}

model::User BaseHandler::CurrentUserOrEmpty(http::Response& response,
                                           const http::Request& request) const {
  Result<model::User> user = CurrentUser(response, request);
  // On failure a default User is returned; CheckAction treats Id 0 as not logged in.
  return user.ok() ? std::move(*user) : model::User{};
}

view::Value BaseHandler::PageValue(const PageData& page) const {
  return view::Value::Map({
      {"SiteCf", view::Value::Shared(site_cf_)},
      {"Title", page.Title},
      {"Keywords", page.Keywords},
      {"Description", page.Description},
      {"IsMobile", page.IsMobile},
      {"CurrentUser", UserValue(page.CurrentUser)},
      {"PageName", page.PageName},
      {"ShowPostTopAd", page.ShowPostTopAd},
      {"ShowPostBotAd", page.ShowPostBotAd},
      {"ShowSideAd", page.ShowSideAd},
      {"HotNodes", CategoryMiniList(page.HotNodes)},
      {"NewestNodes", CategoryMiniList(page.NewestNodes)},
  });
}

Result<std::string> BaseHandler::SetNewToken(http::Response& response) const {
  std::string token = util::NewUniqueId();
  // The token is returned only when its cookie was set.
  RETURN_IF_ERROR(SetCookie(response, kCookieToken, token, kTokenCookieDays));
  return token;
}

Result<std::string> BaseHandler::EnsureToken(http::Response& response,
                                             const http::Request& request) const {
  std::string token = GetCookie(request, kCookieToken);
  // An existing token is reused, so it stays the same across requests.
  if (!token.empty()) return token;
  return SetNewToken(response);
}

std::optional<ActionContext> BaseHandler::CheckAction(http::Response& response,
                                                      const http::Request& request,
                                                      const ActionChecks& checks) const {
  // The JSON content type is set first, so every refusal written below goes out as JSON. An empty
  // refusal text turns off its check. The flag check runs only when the login check is on, and it
  // refuses users whose Flag is below min_flag.
  SetJsonContentType(response);
  ActionContext context;
  if (!checks.token_refusal.empty()) {
    context.token = GetCookie(request, kCookieToken);
    if (context.token.empty()) {
      WriteFixed(response, checks.token_refusal);
      return std::nullopt;
    }
  }
  if (!checks.login_refusal.empty()) {
    context.user = CurrentUserOrEmpty(response, request);
    if (context.user.Id == 0) {
      WriteFixed(response, checks.login_refusal);
      return std::nullopt;
    }
    if (!checks.flag_refusal.empty() && context.user.Flag < checks.min_flag) {
      WriteFixed(response, checks.flag_refusal);
      return std::nullopt;
    }
  }
  return context;
}

}  // namespace tarnwick::controller
