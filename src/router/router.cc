/*
 * Compiles route patterns into literal pieces and variable names, matches request paths against
 * them, and picks the first route in a list whose method set and pattern both fit.
 * PathPattern::Parse splits a pattern into the literals in breaks_ and the variables in names_,
 * with an optional trailing wildcard. Match walks the path one literal and one variable at a time,
 * percent-decoding each variable's text with PercentDecode into a Params. RouteMatcher keeps
 * routes in Add order and tries them in that order, so an earlier route shadows any later one that
 * would also match.
 */
#include "router/router.h"

#include <algorithm>

namespace tarnwick::router {
namespace {

// A variable's name ends at the first character outside this set, so in "/:name.png" the name is
// "name".
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns -1 for any non-hex character; PercentDecode treats that as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The comparison is exact and case-sensitive, so "get" is refused.
bool MethodsAllow(Methods methods, std::string_view method) {
  switch (methods) {
    case Methods::kGetHead:
      return method == "GET" || method == "HEAD";
    case Methods::kPost:
      return method == "POST";
  }
  // Reached only for a value outside the two enumerators.
  return false;
}

// Linear scan; the first pair with the name wins. A missing name and an empty value both give an
// empty view, so Has tells them apart. The view points into items_ and is invalidated by Add or
// Clear.
std::string_view Params::Get(std::string_view name) const {
  for (const auto& [key, value] : items_) {
    if (key == name) return value;
  }
  return {};
}

bool Params::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [name](const auto& item) { return item.first == name; });
}

void Params::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  // The output is never longer than the input, since each escape turns three bytes into one.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both hex digits must exist, at i + 1 and i + 2: "abc%" has i = 3, size 4, and "%4" has i =
    // 0, size 2; both fail here.
    if (i + 2 >= text.size()) {
      return Status::Error("malformed escape");
    }
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Status::Error("malformed escape");
    // "%2B" gives 2 * 16 + 11 = 43, the byte '+'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two hex digits; the loop's own ++i passes the third byte of the escape.
    i += 2;
  }
  return out;
}

Result<PathPattern> PathPattern::Parse(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    return Status::Error("pattern must start with /");
  }
  PathPattern p;
  p.text_ = std::string(pattern);
  std::string_view rest = pattern;
  // Only a final '*' is a wildcard; a '*' anywhere else stays in the literal text.
  if (rest.back() == '*') {
    p.wildcard_ = true;
    rest.remove_suffix(1);
  }
  std::string literal;
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] != ':') {
      literal.push_back(rest[i++]);
      continue;
    }
    size_t start = ++i;
    while (i < rest.size() && IsNameChar(rest[i])) ++i;
    std::string name(rest.substr(start, i - start));
    // Caught for "/a/:" and "/a/:/b", where ':' is followed by no name character.
    if (name.empty()) return Status::Error("empty variable name");
    if (std::find(p.names_.begin(), p.names_.end(), name) != p.names_.end()) {
      return Status::Error("duplicate variable name");
    }
    // Two variables with nothing between them could split a piece of the
    // path in more than one way.
    if (!p.names_.empty() && literal.empty()) return Status::Error("adjacent variables");
    // The literal before this variable is stored first; with the final push after the loop this
    // keeps breaks_ exactly one longer than names_.
    p.breaks_.push_back(std::move(literal));
    literal.clear();
    p.names_.push_back(std::move(name));
  }
  p.breaks_.push_back(std::move(literal));
  return p;
}

bool PathPattern::Match(std::string_view path, Params* params) const {
  // Cleared first so values left from a previous match never survive; on failure params may hold
  // the variables taken before the mismatch.
  if (params != nullptr) params->Clear();
  for (size_t v = 0; v < names_.size(); ++v) {
    const std::string& before = breaks_[v];
    // Literals are compared byte for byte and never decoded, so "/logi%6E" does not match
    // "/login".
    if (path.substr(0, before.size()) != before) return false;
    path.remove_prefix(before.size());
    // The variable ends at the next "/" or at the first character of the
    // literal that follows it in the pattern.
    const std::string& after = breaks_[v + 1];
    size_t end = path.find('/');
    if (!after.empty() && after.front() != '/') {
      // For "/:file.:ext" against "/a.tar", the literal after "file" is ".", so end = min(npos, 1)
      // = 1 and file = "a"; "ext" has an empty literal after it, so end becomes the rest of the
      // path, "tar". A following literal that starts with "/" is already covered by the slash
      // search.
      end = std::min(end, path.find(after.front()));
    }
    if (end == std::string_view::npos) end = path.size();
    // An empty variable is refused, so "/t//" does not match "/t/:aid".
    if (end == 0) return false;
    Result<std::string> value = PercentDecode(path.substr(0, end));
    // A malformed escape such as "/tag/100%" makes this route fail to match rather than report an
    // error, so later routes are still tried.
    if (!value.ok()) return false;
    if (params != nullptr) params->Add(names_[v], std::move(value).value());
    path.remove_prefix(end);
  }
  const std::string& tail = breaks_.back();
  // For "/:name.png" against "/1.2.png", the variable stops at the first "." giving "1", and the
  // rest ".2.png" does not start with ".png", so the match fails.
  if (path.substr(0, tail.size()) != tail) return false;
  path.remove_prefix(tail.size());
  // Without a wildcard any leftover path refuses the match.
  return path.empty() || wildcard_;
}

Status RouteMatcher::Add(std::string_view pattern, Methods methods) {
  Result<PathPattern> parsed = PathPattern::Parse(pattern);
  if (!parsed.ok()) {
    // A failed Add appends nothing, so route indices stay equal to the count of successful Adds
    // before them.
    return Status::Error(std::string(pattern) + ": " + parsed.status().message());
  }
  routes_.push_back(Route{std::move(parsed).value(), methods});
  return Status::OK();
}

std::optional<RouteMatch> RouteMatcher::Match(std::string_view method,
                                              std::string_view path) const {
  // One RouteMatch is reused across routes; each pattern's Match clears params first, so a failed
  // attempt leaves nothing in the returned match.
  RouteMatch match;
  for (size_t i = 0; i < routes_.size(); ++i) {
    // The method is checked before the pattern, so routes of the wrong method set cost no path
    // work.
    if (!MethodsAllow(routes_[i].methods, method)) continue;
    if (routes_[i].pattern.Match(path, &match.params)) {
      match.index = i;
      return match;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::router
