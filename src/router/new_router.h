// NewRouter: the page and action router that the root router mounts at "/*".
// It owns the one BaseHandler of the site and the captcha store, binds the
// handler methods to the names of the route table, and answers every route
// whose handler is not built yet with 404 "404 page not found".
#pragma once

#include "http/handler.h"
#include "system/application.h"
#include "util/status.h"

namespace tarnwick::router {

// Builds the site's router over `app`, which must be initialised and must
// outlive the returned handler. The handler is safe to call from any number
// of threads. Errors: a route pattern that does not compile (a build fault).
Result<http::Handler> NewRouter(system::Application& app);

}  // namespace tarnwick::router
