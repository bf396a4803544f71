/*
 * Builds the daemon's router from one static table and serves it on a listener. build_router works
 * in a fixed order: the table's routes, the token check around them, the open version route, then
 * the version header around everything. A request to a table route passes the token check before
 * its handler runs, and the answer gets the header on its way back. route_table reads the same
 * table, so its list follows the rows that are registered.
 */
#include "daemon/src/routes/router.hpp"

#include <openssl/crypto.h>

#include "daemon/src/config/service.hpp"
#include "daemon/src/http/api_version.hpp"
#include "daemon/src/http/server.hpp"
#include "daemon/src/routes/api_version.hpp"
#include "daemon/src/routes/audit.hpp"
#include "daemon/src/routes/briefs.hpp"
#include "daemon/src/routes/common.hpp"
#include "daemon/src/routes/connectors.hpp"
#include "daemon/src/routes/dashboard.hpp"
#include "daemon/src/routes/evals.hpp"
#include "daemon/src/routes/health.hpp"
#include "daemon/src/routes/hosts.hpp"
#include "daemon/src/routes/kill_switch.hpp"
#include "daemon/src/routes/llm.hpp"
#include "daemon/src/routes/loops.hpp"
#include "daemon/src/routes/memory.hpp"
#include "daemon/src/routes/pending.hpp"
#include "daemon/src/routes/plugins.hpp"
#include "daemon/src/routes/research.hpp"
#include "daemon/src/routes/rules.hpp"
#include "daemon/src/routes/session_diagnostics.hpp"
#include "daemon/src/routes/sessions.hpp"
#include "daemon/src/routes/settings.hpp"
#include "daemon/src/routes/subagents.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

// One table row, from which build_router registers a route and route_table lists it. The counts in
// router_test.cpp are fixed at 79 rows on 70 paths, so adding or removing a row means changing
// them too.
struct RouteRow {
  const char* method;
  // A name in braces is the key the handler looks up: delete_permission_rule_route reads
  // captures.at("tool_name"), so renaming {tool_name} here without changing the handler breaks the
  // lookup.
  const char* path;
  Handler handler;
};

// Every route, in registration order.
const RouteRow kRoutes[] = {
    {"GET", "/health", get_health_route},
    {"GET", "/api/audit/tool_calls", list_tool_audit_records},
    {"GET", "/api/audit/chain/verify", verify_audit_chain},
    {"POST", "/api/memory", create_memory_entry},
    {"POST", "/api/memory/search", search_memory_entries},
    {"POST", "/api/memory/{id}/invalidate", invalidate_memory_entry},
    {"GET", "/api/pending", get_pending_actions},
    {"POST", "/api/pending/{id}/approve", approve_pending_action},
    {"POST", "/api/pending/{id}/reject", reject_pending_action},
    {"POST", "/api/evals/run", post_eval_run},
    {"POST", "/api/evals/scenarios/run", post_scenario_run},
    {"GET", "/api/evals/regression", get_regression_suite},
    {"POST", "/api/evals/regression/promote", promote_regression_case_route},
    {"GET", "/api/evals/runs", list_eval_runs_route},
    {"GET", "/api/evals/runs/{run_id}", get_eval_run_route},
    {"POST", "/api/evals/brief_quality", post_brief_quality},
    {"GET", "/api/briefs", list_briefs_route},
    {"POST", "/api/briefs", create_brief_route},
    {"GET", "/api/briefs/{id}", get_brief_route},
    {"POST", "/api/briefs/{id}/resolve", resolve_brief_route},
    {"POST", "/api/subagents/run", run_subagents},
    {"GET", "/api/subagents/runs", list_subagent_runs},
    {"GET", "/api/subagents/runs/{session_id}", get_subagent_run},
    {"POST", "/api/subagents/runs/{session_id}/abort", abort_subagent_run},
    {"POST", "/api/research", start_research_run},
    {"GET", "/api/research/runs", list_research_runs},
    {"GET", "/api/research/runs/{run_id}", get_research_run},
    {"POST", "/api/research/runs/{run_id}/abort", abort_research_run},
    {"GET", "/api/plugins", get_plugins},
    {"POST", "/api/plugins/install", post_plugin_install},
    {"POST", "/api/plugins/{id}/enable", post_plugin_enable},
    {"POST", "/api/plugins/{id}/disable", post_plugin_disable},
    {"GET", "/api/manifest", get_agent_manifest},
    {"GET", "/api/settings/agent", get_agent_settings},
    {"POST", "/api/settings/agent", post_agent_settings},
    {"POST", "/api/llm/complete", post_llm_complete},
    {"GET", "/api/connectors", list_connectors_route},
    {"POST", "/api/handoff/execute", execute_handoff},
    {"POST", "/api/handoff/transfer", transfer_handoff},
    {"GET", "/api/connectors/{id}/capabilities", connector_capabilities_route},
    {"POST", "/api/connectors/{id}/tools/{tool_name}/invoke", invoke_connector_tool_route},
    {"GET", "/api/hosts", list_client_hosts_route},
    {"POST", "/api/hosts/register", register_client_host_route},
    {"GET", "/api/hosts/{id}/workspace_snapshot", get_workspace_snapshot_route},
    {"POST", "/api/hosts/{id}/workspace_snapshot", put_workspace_snapshot_route},
    {"GET", "/api/hosts/{id}/tool_calls", get_host_tool_calls},
    {"GET", "/api/hosts/{id}/stream", host_event_stream},
    {"POST", "/api/sessions", create_session_route},
    {"GET", "/api/sessions", list_sessions_route},
    {"DELETE", "/api/sessions", delete_all_sessions_route},
    {"DELETE", "/api/sessions/{id}", delete_session_route},
    {"GET", "/api/sessions/incomplete", get_incomplete_sessions_route},
    {"GET", "/api/sessions/{id}/events", get_session_events},
    {"GET", "/api/sessions/{id}/user_messages", get_user_messages_route},
    {"GET", "/api/sessions/{id}/export_eval", export_session_eval_route},
    {"GET", "/api/sessions/{id}/debug_context", get_debug_context_route},
    {"POST", "/api/sessions/{id}/messages", post_session_message_route},
    {"GET", "/api/sessions/{id}/stream", stream_session_events},
    {"GET", "/api/sessions/{id}/goals", get_session_goals_route},
    {"POST", "/api/sessions/{id}/tool_result", post_tool_result_route},
    {"POST", "/api/sessions/{id}/abort", abort_session_route},
    {"GET", "/api/loop/triggers", list_loop_triggers_route},
    {"POST", "/api/loop/triggers", create_loop_trigger_route},
    {"DELETE", "/api/loop/triggers/{id}", delete_loop_trigger_route},
    {"POST", "/api/loop/triggers/{id}/pause", pause_loop_trigger_route},
    {"POST", "/api/loop/triggers/{id}/resume", resume_loop_trigger_route},
    {"POST", "/api/loop/triggers/{id}/fire", fire_loop_trigger_route},
    {"GET", "/api/loop/runs", list_loop_runs_route},
    {"GET", "/api/loop/runs/{id}", get_loop_run_route},
    {"GET", "/api/dashboard/snapshot", get_dashboard_snapshot},
    {"POST", "/api/dashboard/alerts/{id}/ack", acknowledge_dashboard_alert_route},
    {"GET", "/api/dashboard/profile", get_dashboard_profile},
    {"GET", "/api/dashboard/stream", get_dashboard_stream},
    {"GET", "/api/rules", list_permission_rules_route},
    {"POST", "/api/rules", add_permission_rule_route},
    {"DELETE", "/api/rules/{tool_name}", delete_permission_rule_route},
    {"GET", "/api/kill_switch", get_kill_switch},
    {"POST", "/api/kill_switch", post_kill_switch},
    {"DELETE", "/api/kill_switch", delete_kill_switch},
};

// Header values that are not plain visible text count as no value.
bool visible_text(std::string_view value) {
  for (unsigned char c : value) {
    // Tab and 0x20 to 0x7E pass. A control byte such as 0x0A fails, and so do 0x7F and the bytes
    // of a non-ASCII UTF-8 character, which are all 0x80 or above.
    if (c != '\t' && (c < 0x20 || c >= 0x7F)) return false;
  }
  return true;
}

// Tells whether the header is the scheme, one space and exactly the token. With the token "abc",
// "BEARER abc" matches; a second space before it leaves " abc", four characters against three, and
// fails. An empty header, which build_router passes for a missing or unreadable one, is shorter
// than the scheme and fails too.
bool bearer_matches(std::string_view header, const std::string& token) {
  // The scheme name is case-insensitive ("bearer" is "Bearer"); the token is not.
  constexpr std::string_view kScheme = "bearer ";
  // Keeps header[i] in the loop and the substr after it inside the header.
  if (header.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view given = header.substr(kScheme.size());
  // Constant time over the token's length, so the comparison does not tell
  // how much of a guess was right.
  if (given.size() != token.size()) return false;
  // Equal sizes are settled above, which CRYPTO_memcmp needs: it reads token.size() bytes from
  // both sides. It returns 0 for equal and nonzero otherwise, without the ordering memcmp would
  // give.
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> route_table() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const RouteRow& row : kRoutes) out.emplace_back(row.method, row.path);
  return out;
}

http::Router build_router(const AppState& state) {
  http::Router router;
  for (const RouteRow& row : kRoutes) {
    Handler handler = row.handler;
    // Captures the state by value, so each route holds its own AppState copy and does not depend
    // on the caller's reference staying valid after build_router returns.
    router.add(row.method, row.path,
               [state, handler](http::Request& req, const http::Captures& captures) {
                 return handler(state, req, captures);
               });
  }

  // Copied once while the router is built: a later change to the config's token does not reach
  // this check.
  std::optional<std::string> token = state.config->api_token;
  // Covers only the routes added so far, so the order of the calls matters: moving it above the
  // loop would leave the table's routes without the check, and moving it below the /api/version
  // route would put that one behind the token.
  router.wrap_existing([token](http::Request& req,
                               const http::Next& next) -> boost::asio::awaitable<http::Response> {
    std::string_view path = req.path();
    if (path.empty()) path = "/";
    // The path is compared whole, so /health itself skips the token but a path below it does not.
    if (path == "/health") co_return co_await next(req);
    // With no token configured nothing can match, so the request is refused even if it carries a
    // bearer header; the error text tells this case from a wrong token.
    if (!token) {
      co_return json_response_with_status(401,
                                          {{"ok", false}, {"error", "daemon token unavailable"}});
    }
    std::string_view header = req.header("authorization").value_or("");
    if (!visible_text(header)) header = {};
    if (!bearer_matches(header, *token)) {
      co_return json_response_with_status(401, {{"ok", false}, {"error", "unauthorized"}});
    }
    co_return co_await next(req);
  });

  router.add("GET", "/api/version",
             [](http::Request&, const http::Captures&) -> boost::asio::awaitable<http::Response> {
               co_return json_ok(get_api_version());
             });

  // Comes last so that it wraps the version route as well. The header is set on the response that
  // next returns, so the 401 answers of the token check carry it too.
  router.wrap_all(
      [](http::Request& req, const http::Next& next) -> boost::asio::awaitable<http::Response> {
        http::Response res = co_await next(req);
        http::set_header(res.headers, http::kApiVersionHeader, http::kApiVersion);
        co_return res;
      });
  return router;
}

boost::asio::awaitable<Status> serve_routes(http::Listener listener, const AppState& state) {
  // Shared because the handler closure keeps the router alive for the requests it dispatches, and
  // copies of the handler then share one router instead of copying the whole table.
  auto router = std::make_shared<http::Router>(build_router(state));
  // Named locals, not temporaries of the co_await expression: some compilers
  // destroy those twice when the frame is destroyed while it waits (a
  // runtime shut down under a server).
  http::Handler handler = [router](http::Request request) {
    return router->dispatch(std::move(request));
  };
  boost::asio::awaitable<Status> serving = http::serve(std::move(listener), std::move(handler));
  co_return co_await std::move(serving);
}

}  // namespace korvend::daemon
