// Path-pattern matching: the core of the site's router.
//
// A route is a path pattern and a method set. Patterns are literal text with
// two kinds of placeholders:
//   ":name"  one non-empty piece of the path; it takes the characters up to
//            the next "/" or up to the character that follows the variable in
//            the pattern, whichever comes first. Its percent-escapes are
//            decoded; a malformed escape makes the route not match.
//   "*"      as the last character of the pattern: any rest of the path,
//            including none.
// Everything else is compared byte for byte with the path as the client sent
// it (no trailing-slash tolerance, no decoding). Routes are tried in the
// order they were added; the first whose pattern and method set both match
// wins.
//
// Nothing here knows about HTTP types; http_router.h adapts this to requests.
//
// Thread safety: a RouteMatcher is built by one thread and then only read;
// concurrent Match() calls on a matcher that is no longer changed are safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace tarnwick::router {

// The two method sets a route may have.
enum class Methods {
  kGetHead,  // GET and HEAD
  kPost,     // POST alone
};

// Returns true when `method` (as sent, case-sensitive) belongs to `methods`.
bool MethodsAllow(Methods methods, std::string_view method);

// The named values taken from a path by a pattern's variables, in pattern
// order, already percent-decoded.
class Params {
 public:
  // Returns the value of `name`, or an empty view when the pattern has no
  // such variable. The view is valid while this Params lives unchanged.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  void Add(std::string name, std::string value);
  void Clear() { items_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Decodes "%XX" escapes (two hex digits, either case) in `text`. Other bytes,
// "+" included, stay as they are.
// Returns the decoded text, or the error "malformed escape" when a "%" is not
// followed by two hex digits.
Result<std::string> PercentDecode(std::string_view text);

// One compiled path pattern.
class PathPattern {
 public:
  // Compiles `pattern`.
  // Requires nothing; errors: "pattern must start with /", "empty variable
  // name", "duplicate variable name", "adjacent variables".
  // Variable names are made of ASCII letters, digits and "_".
  static Result<PathPattern> Parse(std::string_view pattern);

  // Matches the whole of `path` (the request path as sent, without the
  // query). On a match returns true and, when `params` is not null, replaces
  // its contents with the variables' decoded values; otherwise returns false
  // and leaves `params` in an unspecified state.
  bool Match(std::string_view path, Params* params) const;

  const std::string& text() const { return text_; }

 private:
  PathPattern() = default;

  std::string text_;
  // The literal pieces around the variables: breaks_.size() ==
  // names_.size() + 1; the path is breaks_[0] var0 breaks_[1] var1 ... .
  std::vector<std::string> breaks_;
  std::vector<std::string> names_;
  bool wildcard_ = false;
};

// The outcome of a successful match: the route's position in the table (the
// order of Add calls, from 0) and its variables.
struct RouteMatch {
  size_t index = 0;
  Params params;
};

// An ordered list of (pattern, methods).
class RouteMatcher {
 public:
  // Appends a route; its index is the number of routes added before it.
  // Errors: those of PathPattern::Parse, prefixed by the pattern text.
  Status Add(std::string_view pattern, Methods methods);

  // Returns the first route, in order of addition, whose method set holds
  // `method` and whose pattern matches `path`; nullopt when none does.
  std::optional<RouteMatch> Match(std::string_view method, std::string_view path) const;

  size_t size() const { return routes_.size(); }

 private:
  struct Route {
    PathPattern pattern;
    Methods methods;
  };
  std::vector<Route> routes_;
};

}  // namespace tarnwick::router
