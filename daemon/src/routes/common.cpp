/*
 * Builds a JSON answer from a status and a value, the base for json_ok and json_failure.
 */
#include "daemon/src/routes/common.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::daemon {

http::Response json_response_with_status(int status, const nlohmann::json& value) {
  return http::Response::json_text(status, json::compact(value));
}

}  // namespace korvend::daemon
