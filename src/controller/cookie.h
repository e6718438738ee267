// Cookie syntax: reading cookies from the Cookie request header and writing
// Set-Cookie values. What the site puts into its cookies (the codec, the
// names, the lifetimes) is BaseHandler's business; this file only knows the
// wire form.
//
// Thread safety: stateless functions. AddLocalDays reads the process's time
// zone (localtime_r, mktime).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace tarnwick::controller {

// True when `name` is a valid cookie name: one or more token characters
// (letters, digits and !#$%&'*+-.^_`|~).
bool IsValidCookieName(std::string_view name);

// The values of every cookie called `name` (compared exactly) in all Cookie
// header fields of `headers`, in the order they were sent. Pairs are split
// at ";" and the first "=", blanks around names and pairs are dropped, one
// pair of double quotes around a value is removed, and pairs with an invalid
// name or a value holding bytes outside 0x20..0x7E, '"', ';' or '\' are
// skipped.
std::vector<std::string> CookieValues(const http::Headers& headers, std::string_view name);

struct CookieAttributes {
  bool secure = false;
  bool http_only = false;
};

// The Set-Cookie value
//   <name>=<value>; Path=/; Expires=<IMF-fixdate>[; HttpOnly][; Secure]; SameSite=Lax
// Requires IsValidCookieName(name) and a value of valid cookie bytes.
std::string FormatSetCookie(std::string_view name, std::string_view value, int64_t expires,
                            CookieAttributes attributes);

// `now` (seconds since 1970) plus `days` calendar days in the local time
// zone: the same wall-clock time `days` days later, so a day across a change
// of daylight saving time is 23 or 25 hours long.
int64_t AddLocalDays(int64_t now, int days);

}  // namespace tarnwick::controller
