// Reading request bodies, path captures and queries, with the daemon's
// plain-text rejections:
//   413 "Failed to buffer the request body: length limit exceeded"
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: ..."
//   422 "Failed to deserialize the JSON body into the target type: ..."
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/src/json_record.hpp"
#include "daemon/src/http/message.hpp"

namespace korvend::http {

// A value taken from a request, or the answer that rejects the request.
template <class T>
using Extracted = std::expected<T, Response>;

// Checks the size and the content type of a JSON body.
std::optional<Response> check_json_body(const Request& request);

// The rejection for a failed read of a JSON body.
Response json_rejection(const json::ReadError& error);

// The body as any JSON value.
Extracted<nlohmann::json> json_body(const Request& request);

// The body read as a record of type T.
template <class T>
Extracted<T> typed_body(const Request& request) {
  if (std::optional<Response> rejected = check_json_body(request)) {
    return std::unexpected(std::move(*rejected));
  }
  json::ReadResult<T> value = json::read<T>(request.body);
  if (!value) return std::unexpected(json_rejection(value.error()));
  return std::move(*value);
}

// A plain-text 400 for a malformed query string.
Response query_rejection(const std::string& detail);

}  // namespace korvend::http
