// URL text helpers: percent-decoding and -encoding, path cleaning, query
// parsing and HTML escaping, as the server and its handlers need them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace tarnwick::http {

// Decodes %XX escapes. When `plus_is_space` is set, '+' becomes ' ' (query
// strings). Errors: "invalid URL escape" for a '%' not followed by two hex
// digits.
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

// Escapes `path` for use as a URL path: every byte outside the unreserved
// set and "/;:@&=+$,!*'()" is written as %XX. A first segment containing ':'
// is prefixed with "./" so it cannot read as a scheme.
std::string PathEscape(std::string_view path);

// Escapes a query component: unreserved bytes stay, ' ' becomes '+', the rest
// %XX.
std::string QueryEscape(std::string_view text);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

// The lexically shortest path equivalent to `path`: repeated slashes folded,
// "." and ".." elements resolved (".." at the root stays at the root). The
// result of a rooted path is rooted; an empty path gives ".".
std::string CleanPath(std::string_view path);

// Splits an origin-form request target into the raw path and the raw query
// (the text after the first '?', without it).
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);

// Parses "a=1&b=2" into (name, value) pairs in order, decoding both; pairs
// with malformed escapes are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace tarnwick::http
