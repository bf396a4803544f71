// The body of an answer read as one JSON value.
#pragma once

#include <nlohmann/json.hpp>

#include "base/src/error.hpp"
#include "base/src/net/http_client.hpp"

namespace korvend::net {

// The whole body parsed as one JSON value. A body that could not be read to
// its end fails with the transport's error; one that is not JSON with the
// reader's error (its text with the position). Callers name the failure.
Result<nlohmann::json> poll_response_json(const HttpResponse& response);

}  // namespace korvend::net
