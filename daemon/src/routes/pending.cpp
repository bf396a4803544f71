/*
 * Lists the actions that wait for a decision and settles one as approved or rejected. Both
 * decisions go through resolve_pending_action and differ only in the scope they pass: a value
 * approves, std::nullopt rejects. The status and body of the answer then come from the resolution
 * itself.
 */
#include "daemon/src/routes/pending.hpp"

#include "daemon/src/sessions/acts/pending_action_value.hpp"

namespace korvend::daemon {

namespace {

http::Response resolution_response(PendingResolution resolution) {
  return json_response_with_status(resolution.status, resolution.body);
}

}  // namespace

boost::asio::awaitable<http::Response> get_pending_actions(const AppState& state, http::Request&,
                                                           const http::Captures&) {
  Result<std::vector<store::PendingAction>> actions = co_await list_awaiting_actions(state);
  if (!actions) co_return json_failure(500, actions.error().message());
  // Starts as an array because a default json value is null, so an empty list answers "items": []
  // and not null.
  nlohmann::json items = nlohmann::json::array();
  for (const store::PendingAction& action : *actions) {
    items.push_back(pending_action_to_value(action));
  }
  co_return json_ok({{"ok", true}, {"items", std::move(items)}});
}

boost::asio::awaitable<http::Response> approve_pending_action(const AppState& state,
                                                              http::Request& request,
                                                              const http::Captures& captures) {
  // No content type means no body, which approves once.
  std::optional<ApprovalScope> scope = ApprovalScope::kOnce;
  if (request.header("content-type")) {
    http::Extracted<ApprovePendingActionBody> body =
        http::typed_body<ApprovePendingActionBody>(request);
    if (!body) co_return std::move(body.error());
    // An absent or null scope must not replace kOnce: std::nullopt passed on would turn this
    // approval into a rejection.
    if (body->approval_scope) scope = body->approval_scope;
  }
  co_return resolution_response(co_await resolve_pending_action(state, captures.at("id"), scope));
}

boost::asio::awaitable<http::Response> reject_pending_action(const AppState& state, http::Request&,
                                                             const http::Captures& captures) {
  co_return resolution_response(
      co_await resolve_pending_action(state, captures.at("id"), std::nullopt));
}

}  // namespace korvend::daemon
