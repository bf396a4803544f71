#include "daemon/src/routes/common.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::daemon {

http::Response json_response_with_status(int status, const nlohmann::json& value) {
  return http::Response::json_text(status, json::compact(value));
}

boost::asio::awaitable<http::Response> not_implemented(const AppState&, http::Request&,
                                                       const http::Captures&) {
  co_return json_response_with_status(501, {{"ok", false}, {"error", "not_implemented"}});
}

}  // namespace korvend::daemon
