// Handler and Middleware: how request handling code plugs into the server.
//
// A Handler answers one request by filling the Response; it runs on one of
// the server's worker threads and may block (database commits). A Middleware
// wraps a Handler into another Handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace tarnwick::http {

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps `handler` in `middlewares`; the first one runs first (outermost).
Handler Chain(Handler handler, const std::vector<Middleware>& middlewares);

// A handler that answers 404 with "404 page not found\n" as text/plain.
void NotFound(Request& request, Response& response);

// Removes `prefix` from the request's path (and from its raw path, when it
// has the prefix) and calls `next`; answers 404 when the path lacks it.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace tarnwick::http
