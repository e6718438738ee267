/*
 * Router keeps a RouteMatcher and a vector of entries at the same indices. FromTable adds each
 * pattern to the matcher and appends an unbound entry, Bind fills in callables by name, and Serve
 * uses the index the matcher returns to pick the entry. AsHandler borrows the router and
 * IntoHandler owns it. CaptchaImageHandler serves PNG images from a Captcha, and NewSiteRouter
 * builds the site table and binds only the captcha route.
 */
#include "router/http_router.h"

#include <algorithm>
#include <utility>

#include "util/log.h"

namespace tarnwick::router {

Result<std::unique_ptr<Router>> Router::FromTable(std::span<const RouteSpec> table) {
  // The constructor is private, so make_unique cannot reach it and new is used inside the class.
  std::unique_ptr<Router> router(new Router());
  for (const RouteSpec& route : table) {
    // The pattern is added before its entry is appended, so a failing pattern returns while the
    // matcher and entries still have equal lengths.
    RETURN_IF_ERROR(router->matcher_.Add(route.pattern, route.methods));
    router->entries_.push_back(Entry{std::string(route.handler), nullptr});
  }
  return router;
}

Status Router::Bind(std::string_view handler_name, http::Handler handler) {
  bool found = false;
  // There is no break here: several routes may share one handler name, and each gets its own copy
  // of the callable.
  for (Entry& entry : entries_) {
    if (entry.name == handler_name) {
      entry.handler = handler;
      found = true;
    }
  }
  if (!found) return Status::Error("unknown handler name: " + std::string(handler_name));
  return Status::OK();
}

std::vector<std::string> Router::UnboundNames() const {
  std::vector<std::string> names;
  for (const Entry& entry : entries_) {
    // The search in names drops repeats and keeps each name at its first position in table order.
    if (!entry.handler && std::find(names.begin(), names.end(), entry.name) == names.end()) {
      names.push_back(entry.name);
    }
  }
  return names;
}

void Router::Serve(http::Request& request, http::Response& response) const {
  std::optional<RouteMatch> match = matcher_.Match(request.method, request.raw_path);
  // An unbound entry holds an empty std::function, which tests false. Calling it would throw, so
  // the request gets a 404 instead.
  if (!match || !entries_[match->index].handler) {
    http::NotFound(request, response);
    return;
  }
  // The variables are stored before the handler runs so that the handler can read them.
  request.path_params = match->params.items();
  entries_[match->index].handler(request, response);
}

http::Handler Router::AsHandler() const {
  // Captures the raw this pointer, so the router must outlive every copy of this handler.
  return [this](http::Request& request, http::Response& response) { Serve(request, response); };
}

http::Handler IntoHandler(std::unique_ptr<Router> router) {
  // std::function needs a copyable callable, and capturing a unique_ptr would make the lambda
  // move-only. A shared_ptr keeps the router alive for as long as any copy exists.
  std::shared_ptr<const Router> shared(std::move(router));
  return [shared](http::Request& request, http::Response& response) {
    shared->Serve(request, response);
  };
}

http::Handler CaptchaImageHandler(const Captcha& captcha, int width, int height) {
  return [&captcha, width, height](http::Request& request, http::Response& response) {
    constexpr std::string_view kPrefix = "/captcha/";
    constexpr std::string_view kSuffix = ".png";
    std::string_view path = request.raw_path;
    // Using <= rejects an empty id: "/captcha/.png" has length 13, which equals 9 + 4.
    if (path.size() <= kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) ||
        !path.ends_with(kSuffix)) {
      http::NotFound(request, response);
      return;
    }
    std::string_view id = path.substr(kPrefix.size());
    // For example, "/captcha/abc.png" gives the id "abc".
    id.remove_suffix(kSuffix.size());
    Result<std::string> png = captcha.ImagePng(id, width, height);
    if (!png.ok()) {
      // The two cases are told apart by the message text. A missing captcha is 404, and any other
      // failure is logged and answered 500.
      if (png.status().message() == "captcha not found") {
        http::NotFound(request, response);
      } else {
        log::Println("captcha image:", png.status().message());
        response.Error(500, "Internal Server Error");
      }
      return;
    }
    response.status = 200;
    response.headers.Set("Content-Type", "image/png");
    response.headers.Set("Cache-Control", "no-store");
    // Moving out of the Result avoids copying the PNG bytes.
    response.body = std::move(png).value();
  };
}

Result<std::unique_ptr<Router>> NewSiteRouter(const Captcha& captcha) {
  ASSIGN_OR_RETURN(std::unique_ptr<Router> router, Router::FromTable(SiteRoutes()));
  // Fails when the table has no route named kCaptchaHandlerName.
  RETURN_IF_ERROR(router->Bind(kCaptchaHandlerName, CaptchaImageHandler(captcha)));
  return router;
}

}  // namespace tarnwick::router
