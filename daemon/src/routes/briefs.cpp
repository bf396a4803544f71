/*
 * Puts the brief operations on HTTP: each handler reads its input from the body, the query or the
 * captured id, awaits the matching operation on the state, and wraps the outcome in JSON. Input
 * that cannot be read is answered with the response the extractor already made, before any
 * operation starts. Errors of the operations all pass through brief_failure, so the same kind of
 * error gets the same status on the four routes.
 */
#include "daemon/src/routes/briefs.hpp"

#include "daemon/src/evals/briefs.hpp"
#include "daemon/src/http/query.hpp"

namespace korvend::daemon {

namespace {

// Maps the kind of error to 400, 404 or 500 and passes the message on unchanged.
http::Response brief_failure(const BriefError& error) {
  switch (error.kind) {
    case BriefError::kInvalid:
      return json_failure(400, error.message);
    case BriefError::kNotFound:
      return json_failure(404, error.message);
    // kFailed leaves the switch for the shared 500 below, which also gives the function a return
    // value for a kind outside the listed ones.
    case BriefError::kFailed:
      break;
  }
  return json_failure(500, error.message);
}

}  // namespace

boost::asio::awaitable<http::Response> create_brief_route(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&) {
  http::Extracted<nlohmann::json> body = http::json_body(request);
  if (!body) co_return std::move(body.error());
  // Copied before the body is moved into create_brief, since the 201 answer echoes the posted
  // document.
  nlohmann::json brief = *body;
  BriefResult<void> created = co_await create_brief(state, std::move(*body));
  if (!created) co_return brief_failure(created.error());
  co_return json_response_with_status(201, {{"brief", std::move(brief)}, {"ok", true}});
}

boost::asio::awaitable<http::Response> list_briefs_route(const AppState& state,
                                                         http::Request& request,
                                                         const http::Captures&) {
  http::Extracted<std::optional<std::string>> status = http::query_text(request, "status");
  // The error side holds a finished response, so it is returned as it is. A request without a
  // status is no error: the optional is passed on empty.
  if (!status) co_return std::move(status.error());
  BriefResult<std::vector<nlohmann::json>> items = co_await list_briefs(state, std::move(*status));
  if (!items) co_return brief_failure(items.error());
  // The size is taken before the items are moved into the answer; reading it afterwards could
  // count an emptied vector.
  std::size_t count = items->size();
  co_return json_ok({{"count", count}, {"items", std::move(*items)}, {"ok", true}});
}

boost::asio::awaitable<http::Response> get_brief_route(const AppState& state, http::Request&,
                                                       const http::Captures& captures) {
  BriefResult<StoredBrief> stored = co_await get_brief(state, captures.at("id"));
  if (!stored) co_return brief_failure(stored.error());
  co_return json_ok(
      {{"brief", std::move(stored->brief)}, {"ok", true}, {"status", std::move(stored->status)}});
}

boost::asio::awaitable<http::Response> resolve_brief_route(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures& captures) {
  http::Extracted<nlohmann::json> body = http::json_body(request);
  if (!body) co_return std::move(body.error());
  // The new status is still inside the raw JSON here; resolve_brief picks it out and reports a bad
  // one as a BriefError.
  BriefResult<void> resolved = co_await resolve_brief(state, captures.at("id"), *body);
  if (!resolved) co_return brief_failure(resolved.error());
  co_return json_ok({{"ok", true}});
}

}  // namespace korvend::daemon
