// Small pieces every route file uses: the handler signature and JSON
// answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon/src/http/extract.hpp"
#include "daemon/src/http/message.hpp"
#include "daemon/src/http/router.hpp"

namespace korvend::daemon {

struct AppState;

using Handler = boost::asio::awaitable<http::Response> (*)(const AppState&, http::Request&,
                                                           const http::Captures&);

// An answer with the given status and the JSON value written compact.
http::Response json_response_with_status(int status, const nlohmann::json& value);
inline http::Response json_ok(const nlohmann::json& value) {
  return json_response_with_status(200, value);
}
// A refusal: {"error": error, "ok": false} with the given status.
inline http::Response json_failure(int status, const std::string& error) {
  return json_response_with_status(status, {{"error", error}, {"ok", false}});
}

}  // namespace korvend::daemon
