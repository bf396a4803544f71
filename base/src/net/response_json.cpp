/*
 * Parses an answer's body as JSON, testing the transport error first so that a cut-off body is not
 * reported as bad JSON.
 */
#include "base/src/net/response_json.hpp"

#include "base/src/json_reader.hpp"

namespace korvend::net {

Result<nlohmann::json> poll_response_json(const HttpResponse& response) {
  if (response.body_error) return fail(*response.body_error);
  json::ReadResult<nlohmann::json> parsed = json::parse(response.body);
  if (!parsed) return fail(parsed.error().to_error());
  return std::move(*parsed);
}

}  // namespace korvend::net
