// The site's route table: every page and action, in the order they are tried.
//
// Each entry names its handler; the HTTP router binds those names to
// callables when the application is assembled. Several entries may share a
// handler name ("/login" and "/register" both run UserLogin).
#pragma once

#include <span>
#include <string_view>

#include "router/router.h"

namespace tarnwick::router {

struct RouteSpec {
  std::string_view pattern;
  Methods methods;
  std::string_view handler;
};

// The name of the captcha image server's entry (route "/captcha/*").
inline constexpr std::string_view kCaptchaHandlerName = "CaptchaImage";

// Returns the site's routes in table order. The table is static and never
// changes; the span is valid for the life of the process.
std::span<const RouteSpec> SiteRoutes();

}  // namespace tarnwick::router
