/*
 * Reads the values of one named cookie from Cookie request headers, builds Set-Cookie values, and
 * computes expiry times a number of local calendar days ahead. CookieValues walks each header
 * field one pair at a time. It trims each pair, keeps only pairs whose name matches exactly, and
 * checks each value byte with the small predicates above it. FormatSetCookie puts the caller's
 * name and value first, then fixed attributes in a fixed order. AddLocalDays goes through
 * broken-down local time and then refines its guess of the UTC offset. The functions share no
 * state.
 */
#include "controller/cookie.h"

#include <time.h>

#include "http/http_date.h"

namespace tarnwick::controller {

namespace {

// Only letters, digits and the listed punctuation pass, so space, controls, '=', ';', ',', '"',
// parentheses and every byte at or above 0x80 are rejected.
bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Accepts printable ASCII from space (0x20) to '~' (0x7E) except the double quote, semicolon and
// backslash, so 0x01, 0x7F and 0x80 all fail.
bool IsValidValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the same storage, so it lives only as long as `s`; an all-blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<std::string> CookieValues(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      // When there is no ';', substr(0, npos) takes the whole rest of the field as the last pair.
      std::string_view part = Trim(line.substr(0, semi));
      // After the last pair `line` becomes empty, which ends the loop; "a=1;" leaves an empty rest
      // and stops cleanly.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      // Empty pieces from input such as ";;; a=5 ;;" are skipped here.
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = Trim(part.substr(0, eq));
      // The value is not trimmed, so "a = 1" yields " 1"; a pair with no '=' yields an empty
      // value.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // The name check rejects an invalid `name` passed by the caller, e.g. an empty name that
      // would otherwise match "=x".
      if (key != name || !IsValidCookieName(key)) continue;
      // The size > 1 test keeps a lone '"' from being treated as a quoted pair; that quote stays
      // and then fails the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      // An empty value stays valid, so "a" and "a=" each add "".
      for (char c : value) valid = valid && IsValidValueByte(static_cast<unsigned char>(c));
      if (valid) out.emplace_back(value);
    }
  }
  return out;
}

std::string FormatSetCookie(std::string_view name, std::string_view value, int64_t expires,
                            CookieAttributes attributes) {
  std::string out;
  out.reserve(name.size() + value.size() + 96);
  out.append(name).append("=").append(value);
  out.append("; Path=/; Expires=").append(http::FormatHttpDate(expires));
  if (attributes.http_only) out.append("; HttpOnly");
  if (attributes.secure) out.append("; Secure");
  out.append("; SameSite=Lax");
  return out;
}

int64_t AddLocalDays(int64_t now, int days) {
  // Not mktime: it reloads the TZ setting on every call (freeing and copying
  // it under a lock ThreadSanitizer cannot see). The wall-clock time `days`
  // later comes from timegm and is shifted by the local offset in force at
  // that moment.
  time_t t = static_cast<time_t>(now);
  struct tm local {};
  // If local conversion fails, each day counts as a plain 86400 seconds.
  if (localtime_r(&t, &local) == nullptr) return now + static_cast<int64_t>(days) * 86400;
  local.tm_mday += days;
  local.tm_isdst = 0;
  int64_t wall = static_cast<int64_t>(timegm(&local));
  // This is a starting guess only; the loop below replaces it with the wall time minus the offset
  // in force at the guessed instant.
  int64_t guess = wall - local.tm_gmtoff;
  // Example: Sat 28 Mar 2026 11:00 UTC in CET, plus 1 day, gives wall Sun 12:00. The CEST offset
  // of 7200 puts the result at Sun 10:00 UTC, which is 23 hours later. After two passes the last
  // guess is returned as it is.
  for (int i = 0; i < 2; ++i) {
    time_t g = static_cast<time_t>(guess);
    struct tm at {};
    if (localtime_r(&g, &at) == nullptr) break;
    int64_t next = wall - at.tm_gmtoff;
    if (next == guess) break;
    guess = next;
  }
  return guess;
}

}  // namespace tarnwick::controller
