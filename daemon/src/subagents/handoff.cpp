/*
 * Answers two kinds of handoff request, each with an HTTP status and a JSON body. A transfer is
 * first routed by the confidence of its sender's package; only one that may proceed is registered
 * as a run and carried out in a child session, which a cancel can cut short. A strategy handoff
 * runs no session here: it picks a connector, posts the request body to that connector's gateway
 * and passes the gateway's answer on. Failures become answers too, so the caller gets a
 * SubagentAnswer from each branch.
 */
#include "daemon/src/subagents/handoff.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include "base/src/async/runtime.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/net/http_client.hpp"
#include "core/src/subagents/plan.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/runs/child_session.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"
#include "mcp/src/client.hpp"

namespace korvend::daemon {

namespace asio = boost::asio;

namespace {

// The same 502 serves a connector that is not configured, one without HTTP transport and a gateway
// that could not be reached; only the error text tells them apart.
SubagentAnswer connector_failure(std::string_view error, const std::string& connector) {
  return SubagentAnswer{502, {{"connector", connector}, {"error", error}, {"ok", false}}};
}

// One POST of `body` to `url`, bounded by kGatewayCallLimit.
Result<net::HttpResponse> post_to_gateway(std::string url, const nlohmann::json& body,
                                          const std::optional<std::string>& bearer) {
  Result<std::shared_ptr<net::HttpClient>> client =
      net::HttpClient::create(net::HttpClient::Options{});
  if (!client) return std::unexpected(std::move(client.error()));
  net::HttpRequest request = net::client_post_owned(std::move(url));
  net::set_json_body(request, body);
  request.timeout = kGatewayCallLimit;
  if (bearer) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *bearer));
  std::expected<net::HttpResponse, net::HttpError> response = (*client)->send(request);
  if (!response) return fail(std::move(response.error().error));
  // A response can arrive with its body unread or cut off. It counts as a failure here, so
  // gateway_answer() does not parse part of a body.
  if (response->body_error) return fail(std::move(*response->body_error));
  return std::move(*response);
}

// The answer of a transfer the gate stopped: 422 when rejected, 202 with
// the transfer echoed when a person must approve it.
SubagentAnswer gate_answer(const subagents::RoutingDecision& decision,
                           const subagents::HandoffTransfer& transfer) {
  if (decision.kind == subagents::RoutingDecision::Kind::kReject) {
    return SubagentAnswer{422, {{"ok", false}, {"reason", decision.reason}, {"route", "reject"}}};
  }
  // ok is true although nothing has run yet: status says that the transfer is still pending.
  return SubagentAnswer{202,
                        {{"ok", true},
                         {"reason", decision.reason},
                         {"route", "escalate"},
                         {"status", "pending_approval"},
                         {"transfer", subagents::handoff_transfer_to_value(transfer)}}};
}

// The 500 covers both an error of the child session itself and a run that was aborted or not
// started; handoff_transfer() wraps the latter's reason in a failed result.
SubagentAnswer proceed_answer(const Result<records::HandoffPackage>& result) {
  if (!result) {
    return SubagentAnswer{
        500, {{"error", result.error().joined()}, {"ok", false}, {"route", "proceed"}}};
  }
  return SubagentAnswer{200,
                        {{"ok", true}, {"result", json::to_value(*result)}, {"route", "proceed"}}};
}

SubagentAnswer unspecified_connector() {
  return SubagentAnswer{
      400,
      {{"error", "handoff connector not specified"},
       {"hint", "set request connector_id/connector or KORVEND_HANDOFF_CONNECTOR_ID"},
       {"ok", false}}};
}

// Keeps the gateway's own status in both cases: a 503 with an HTML page is answered as 503 with a
// JSON error in place of the page.
SubagentAnswer gateway_answer(const net::HttpResponse& response, const std::string& connector_id) {
  json::ReadResult<nlohmann::json> answer = json::parse(response.body);
  if (!answer) {
    return SubagentAnswer{
        response.status,
        {{"connector", connector_id}, {"error", "non-JSON response from gateway"}, {"ok", false}}};
  }
  // A connector named by the gateway itself is kept. An array or a plain value has no place for
  // the field and passes unchanged.
  if (answer->is_object() && !answer->contains("connector")) {
    (*answer)["connector"] = connector_id;
  }
  return SubagentAnswer{response.status, std::move(*answer)};
}

}  // namespace

asio::awaitable<SubagentAnswer> handoff_transfer(AppState state,
                                                 subagents::HandoffTransfer transfer) {
  records::HandoffPackage sender = subagents::transfer_sender_package(transfer);
  subagents::RoutingDecision decision = subagents::route_handoff_by_confidence(
      sender, subagents::RoutingThresholds{subagents::kTransferAutoProceed,
                                           subagents::kTransferEscalateBelow});
  // Returns before anything is registered, so a stopped transfer has no run to release.
  if (decision.kind != subagents::RoutingDecision::Kind::kProceed) {
    co_return gate_answer(decision, transfer);
  }
  records::AgentTask task = subagents::transfer_receiver_task(transfer);
  std::string goal = fmt::format("handoff-transfer to {}", transfer.to_agent);
  // A fresh id for each call gives two transfers to the same agent different run keys, so neither
  // replaces the other.
  std::string child_id = fmt::format("transfer:{}", uuid_v4());
  // The receiver's child session is a run of its own: registered before the
  // switch is read, so that an arming after the reading cancels it (and
  // counts it), and raced against that cancel.
  RunKey key{RunKind::kHandoff, child_id};
  RunTicket registered = co_await state.runs->register_replacing(std::move(key));
  // It asks a model: not while the kill switch is armed.
  std::optional<std::string> engaged = co_await kill_switch_engaged(state);
  // Has three states: empty when the child was cut short or never started, a failed result when
  // the child itself failed, and a package when it succeeded.
  std::optional<Result<records::HandoffPackage>> result;
  std::string aborted;
  if (!engaged) {
    std::vector<records::HandoffPackage> inherited;
    inherited.push_back(std::move(sender));
    // Shared with the child session, so that the notes outlive it and can be read below after a
    // cancel.
    auto noted = std::make_shared<ChildCallsNoted>();
    asio::awaitable<Result<records::HandoffPackage>> child = run_scoped_child_session(
        state, std::move(task), std::move(child_id), std::move(goal), std::move(inherited), noted);
    result = co_await registered.cancel.until_received(std::move(child));
    if (!result) {
      // Cut short: by the kill switch, named so. The child has ended: the
      // calls it left out are settled now, each audited once.
      engaged = co_await kill_switch_engaged(state);
      // The switch was off at the first reading, so it is read again: if armed by now, its text is
      // the reason, otherwise the general one.
      aborted = engaged ? *engaged : std::string(kHandoffAborted);
      Status settled = co_await settle_cut_child_calls(state, *noted, aborted, kSourceSubagent);
      // A failed settlement is added to the reason and does not replace it, so the client sees
      // both.
      if (!settled) aborted += "; " + settled.error().message();
    }
  } else {
    aborted = std::move(*engaged);
  }
  // Reached with the switch armed, after a cancel and after a finished child alike: the
  // registration above needs its release in each case. A new early return after the registration
  // must release the run as well.
  co_await state.runs->release(registered.key, registered.run_id);
  if (result) co_return proceed_answer(*result);
  co_return proceed_answer(fail(std::move(aborted)));
}

// Checks from the cheapest on: a missing connector id gives 400 before any lookup, and an unknown
// connector or one of another transport gives 502 before any request is sent.
asio::awaitable<SubagentAnswer> strategy_handoff(AppState state, nlohmann::json body) {
  // Read on each request, so a changed environment takes effect at once.
  const char* env = std::getenv(subagents::kHandoffConnectorEnv);
  // getenv() gives null for an unset variable, and a string_view must not be built from null,
  // hence the explicit nullopt.
  std::optional<std::string> connector_id = subagents::handoff_connector_id(
      body, env ? std::optional<std::string_view>(env) : std::nullopt);
  if (!connector_id) co_return unspecified_connector();
  std::optional<tools::PluginConnector> connector =
      co_await find_connector(state.config->plugins_dir, *connector_id);
  if (!connector) co_return connector_failure("handoff connector not configured", *connector_id);
  // Points into connector, which must stay alive and unchanged while http is used.
  const auto* http = std::get_if<mcp::McpHttpServer>(&connector->transport);
  if (!http) co_return connector_failure("handoff connector is not HTTP transport", *connector_id);

  std::string url = subagents::strategy_gateway_url(http->url);
  std::optional<std::string> bearer = mcp::bearer_token_from_env(http->auth_bearer_env);
  // Holds references to locals of this coroutine. They stay valid because the coroutine is
  // suspended, not ended, while the job runs. The request itself blocks, so it goes through
  // run_blocking() and does not hold up the thread that runs the coroutine.
  auto job = [&url, &body, &bearer] { return post_to_gateway(url, body, bearer); };
  Result<net::HttpResponse> response = co_await run_blocking(job);
  // Only a call that brought no usable response ends here; a response goes on to gateway_answer()
  // with its status.
  if (!response) {
    co_return connector_failure(fmt::format("gateway unreachable: {}", response.error().message()),
                                *connector_id);
  }
  co_return gateway_answer(*response, *connector_id);
}

}  // namespace korvend::daemon
