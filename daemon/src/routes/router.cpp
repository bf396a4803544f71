#include "daemon/src/routes/router.hpp"

#include "base/json_writer.hpp"
#include "daemon/src/routes/health.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

http::Router build_router(const AppState& state) {
  http::Router router;
  router.add("GET", "/health",
             [state](http::Request&, const http::Captures&) -> boost::asio::awaitable<http::Response> {
               co_return http::Response::json_text(200, json::compact(get_health(state)));
             });
  return router;
}

}  // namespace korvend::daemon
