/*
 * Turns a request body into JSON, or into the plain-text response that rejects it. A body passes
 * check_json_body first and is parsed only then; a failed read goes through json_rejection, which
 * picks the status. The typed_body template in the header takes the same two steps, so both kinds
 * of read reject alike.
 */
#include "daemon/src/http/extract.hpp"

#include <algorithm>

#include "base/src/json_reader.hpp"

namespace korvend::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// application/json, or any application/*+json type, parameters ignored.
bool is_json_content_type(std::string_view value) {
  std::string essence = lower(value.substr(0, value.find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) {
    essence.erase(0, 1);
  }
  if (!essence.starts_with("application/")) return false;
  // "application/" is 12 characters long. "Application/Problem+JSON; charset=utf-8" leaves
  // "problem+json", which passes; a bare "+json" has just 5 characters and does not.
  std::string_view subtype = std::string_view(essence).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace

std::optional<Response> check_json_body(const Request& request) {
  // The type is tested before the size, so an oversized body with a wrong or absent content type
  // gets 415, not 413.
  std::optional<std::string_view> type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body_too_large) {
    return body_too_large_rejection();
  }
  return std::nullopt;
}

Response json_rejection(const json::ReadError& error) {
  // Text that is not JSON gives 400; any other read error gives 422, led by the path of the
  // offending value when there is one.
  if (error.is_syntax()) {
    return Response::text(400, "Failed to parse the request body as JSON: " + error.text());
  }
  std::string detail = error.path().empty() ? error.text() : error.path() + ": " + error.text();
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + detail);
}

Extracted<nlohmann::json> json_body(const Request& request) {
  if (std::optional<Response> rejected = check_json_body(request)) {
    return std::unexpected(std::move(*rejected));
  }
  json::ReadResult<nlohmann::json> value = json::parse(request.body);
  if (!value) return std::unexpected(json_rejection(value.error()));
  return std::move(*value);
}

Response query_rejection(const std::string& detail) {
  return Response::text(400, "Failed to deserialize query string: " + detail);
}

}  // namespace korvend::http
