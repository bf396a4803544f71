/*
 * Maps HTTP requests for subagent runs and handoffs onto the code that does the work, and turns
 * its answers into JSON responses. A handler that takes a body parses it first and answers a parse
 * failure with the response the parser built, so no work starts on a bad body. What the run and
 * handoff calls return as status and body goes out unchanged. The two journal views pass the same
 * journal and the same record converter to shared route code.
 */
#include "daemon/src/routes/subagents.hpp"

#include "daemon/src/routes/run_lists.hpp"
#include "daemon/src/subagents/handoff.hpp"
#include "daemon/src/subagents/limits.hpp"
#include "daemon/src/subagents/runs.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> run_subagents(const AppState& state, http::Request& request,
                                                     const http::Captures&) {
  http::Extracted<SubagentRunBody> body = http::typed_body<SubagentRunBody>(request);
  if (!body) co_return std::move(body.error());
  // The limits are checked while the body is still whole, since the call below moves it away.
  if (std::optional<http::FieldBreach> breach = subagent_run_body_breach(*body)) {
    co_return http::field_limit_refusal(*breach);
  }
  SubagentAnswer answer = co_await run_scoped_subagents(state, std::move(*body));
  co_return json_response_with_status(answer.status, answer.body);
}

boost::asio::awaitable<http::Response> list_subagent_runs(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&) {
  // A plain return: this is not a coroutine but passes on the awaitable of run_list_route. Adding
  // a co_await here would mean turning the return into co_return.
  return run_list_route(subagent_run_journal(state), request, records::subagent_run_to_value);
}

boost::asio::awaitable<http::Response> get_subagent_run(const AppState& state, http::Request&,
                                                        const http::Captures& captures) {
  return run_detail_route(subagent_run_journal(state), captures.at("session_id"),
                          records::subagent_run_to_value);
}

boost::asio::awaitable<http::Response> abort_subagent_run(const AppState& state, http::Request&,
                                                          const http::Captures& captures) {
  // Refers into `captures`, which must therefore outlive the await, as the id is read again for
  // the response.
  const std::string& session_id = captures.at("session_id");
  bool cancelled_running = co_await cancel_subagent_run(state, session_id);
  // `aborted` and `ok` are constants; `cancelled_running` alone carries the result of the cancel.
  co_return json_ok({{"aborted", true},
                     {"cancelled_running", cancelled_running},
                     {"ok", true},
                     {"session_id", session_id}});
}

boost::asio::awaitable<http::Response> transfer_handoff(const AppState& state,
                                                        http::Request& request,
                                                        const http::Captures&) {
  http::Extracted<subagents::HandoffTransfer> body =
      http::typed_body<subagents::HandoffTransfer>(request);
  if (!body) co_return std::move(body.error());
  if (std::optional<http::FieldBreach> breach = handoff_transfer_breach(*body)) {
    co_return http::field_limit_refusal(*breach);
  }
  SubagentAnswer answer = co_await handoff_transfer(state, std::move(*body));
  co_return json_response_with_status(answer.status, answer.body);
}

boost::asio::awaitable<http::Response> execute_handoff(const AppState& state,
                                                       http::Request& request,
                                                       const http::Captures&) {
  // Taken as untyped JSON, so strategy_handoff receives whatever shape the client sent.
  http::Extracted<nlohmann::json> body = http::json_body(request);
  if (!body) co_return std::move(body.error());
  SubagentAnswer answer = co_await strategy_handoff(state, std::move(*body));
  co_return json_response_with_status(answer.status, answer.body);
}

}  // namespace korvend::daemon
