// Router: the HTTP face of the route table. A Router is itself an
// http::Handler: it finds the first route whose pattern and methods match a
// request, stores the route's variables in Request::path_params and calls
// the handler bound to that route.
//
// A router is built from a table of (pattern, methods, handler name); the
// callables are bound to the names afterwards. Requests that match no route,
// and requests whose route has no handler bound yet, are answered 404 with
// the plain text "404 page not found".
//
// Patterns see Request::raw_path, the path exactly as the client sent it
// (percent-escapes are decoded only inside variables, see router.h).
//
// Thread safety: build and Bind from one thread; afterwards Serve may be
// called from any number of threads at once, as long as nobody binds.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "router/router.h"
#include "router/routes.h"
#include "util/captcha.h"
#include "util/status.h"

namespace tarnwick::router {

class Router {
 public:
  // Builds a router with the routes of `table`, in order, all unbound.
  // Errors: a pattern that does not compile ("<pattern>: <reason>").
  static Result<std::unique_ptr<Router>> FromTable(std::span<const RouteSpec> table);

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds `handler` to every route of the table named `handler_name`,
  // replacing an earlier binding.
  // Errors: "unknown handler name: <name>" (no route has that name; nothing
  // changes).
  Status Bind(std::string_view handler_name, http::Handler handler);

  // The table's handler names that have no handler bound, each once, in
  // table order.
  std::vector<std::string> UnboundNames() const;

  // Answers `request`: sets request.path_params to the matched route's
  // variables and calls its handler; 404 "404 page not found" when nothing
  // matches or the route is unbound.
  void Serve(http::Request& request, http::Response& response) const;

  // A Handler that calls Serve on this router, which must outlive it.
  http::Handler AsHandler() const;

 private:
  struct Entry {
    std::string name;
    http::Handler handler;  // empty until bound
  };

  Router() = default;

  RouteMatcher matcher_;
  std::vector<Entry> entries_;  // parallel to matcher_'s routes
};

// Makes a Handler that owns `router`.
http::Handler IntoHandler(std::unique_ptr<Router> router);

// The captcha image server: answers GET "/captcha/" + id + ".png" (the whole
// request path) with the PNG of that id, width x height pixels, content type
// "image/png" and "Cache-Control: no-store". The id is not consumed, so a
// page may load the picture again and gets the same one. Unknown, expired or
// consumed ids and every other path get 404 "404 page not found".
// `captcha` must outlive the handler.
http::Handler CaptchaImageHandler(const Captcha& captcha, int width = kCaptchaWidth,
                                  int height = kCaptchaHeight);

// The site's router: the routes of SiteRoutes() with the captcha image server
// bound to its route; every other route still unbound (404) until the page
// handlers are bound by name. `captcha` must outlive the router.
// Errors: those of FromTable.
Result<std::unique_ptr<Router>> NewSiteRouter(const Captcha& captcha);

}  // namespace tarnwick::router
