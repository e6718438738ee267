#include "router/new_router.h"

#include <memory>
#include <utility>

#include "controller/base_controller.h"
#include "router/http_router.h"
#include "util/captcha.h"

namespace tarnwick::router {
namespace {

// Everything the mounted router needs, kept alive by the handler.
struct Site {
  explicit Site(system::Application& app) : handler(app) {}
  Captcha captcha;
  controller::BaseHandler handler;
  std::unique_ptr<Router> router;
};

}  // namespace

Result<http::Handler> NewRouter(system::Application& app) {
  auto site = std::make_shared<Site>(app);
  ASSIGN_OR_RETURN(site->router, NewSiteRouter(site->captcha));
  // The page handlers of BaseHandler are bound here by their table names as
  // they are built; until then their routes answer 404.
  return http::Handler([site](http::Request& request, http::Response& response) {
    site->router->Serve(request, response);
  });
}

}  // namespace tarnwick::router
