#include "daemon/src/tools/host_execution.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "core/src/chat/events.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

namespace {

using records::ToolResultStatus;
using tools::ToolCallRequest;
using tools::ToolCallResult;

// The live sign that a call waits for a host, sent to the session's
// followers only (never stored), as progress traces are.
boost::asio::awaitable<void> announce_host_wait(const AppState& state,
                                                const ToolCallRequest& request,
                                                const std::string& host_id,
                                                std::uint64_t timeout_ms) {
  nlohmann::json event = session_event_value(
      request.session_id,
      chat::new_trace_event(fmt::format("tool {}: handed to client host {}, waiting up to {} ms",
                                        request.tool_name, host_id, timeout_ms),
                            {{"ephemeral", true},
                             {"source", "client_host"},
                             {"host_id", host_id},
                             {"tool_name", request.tool_name},
                             {"tool_call_id", request.tool_call_id},
                             {"timeout_ms", timeout_ms}}));
  // Sent only: there is nothing to refuse, and a session nobody follows
  // receives nothing.
  (void)co_await publish_session_event(state, request.session_id, std::move(event));
}

// The host the session was created with, as stored with its row (later
// writes of the row keep it). None when the row names none, when there is
// no row (a call outside a created session) or when it cannot be read: the
// call then goes to any host that can take it.
boost::asio::awaitable<std::optional<std::string>> session_host_of(const AppState& state,
                                                                   const std::string& session_id) {
  const store::Store& store = state.store;
  auto read = [&store, &session_id] { return store::read_session_host(store, session_id); };
  Result<std::optional<store::SessionHostRow>> row = co_await run_blocking(read);
  if (!row || !*row) co_return std::nullopt;
  co_return std::move((*row)->host_id);
}

ToolCallResult host_failure(const char* error, const std::string& host_id,
                            const std::string& tool_name) {
  return {{{"ok", false}, {"error", error}, {"host_id", host_id}, {"tool_name", tool_name}},
          ToolResultStatus::kError};
}

}  // namespace

boost::asio::awaitable<ToolCallResult> execute_on_client_host(const AppState& state,
                                                              const ToolCallRequest& request) {
  HostToolCallLease lease;
  lease.tool_call_id = request.tool_call_id;
  lease.session_id = request.session_id;
  lease.connector_id = request.connector_id;
  lease.tool_name = request.tool_name;
  lease.args = request.args;
  lease.decision = request.decision;
  lease.execution_policy = request.execution_policy;
  std::optional<std::string> session_host = co_await session_host_of(state, request.session_id);
  std::optional<HostCall> call =
      co_await state.hosts->enqueue(std::move(lease), std::move(session_host));
  if (!call) {
    co_return ToolCallResult{
        {{"ok", false},
         {"error", "requires_client_host"},
         {"tool_name", request.tool_name},
         {"message", "This capability must be executed by a connected client host."}},
        ToolResultStatus::kRequiresClientHost};
  }
  co_await announce_host_wait(state, request, call->host_id(), state.hosts->wait_limit_ms());
  std::expected<ToolCallResult, HostCallFailure> outcome =
      co_await state.hosts->await_result(*call);
  if (outcome) co_return std::move(*outcome);
  const char* error = outcome.error() == HostCallFailure::kTimeout
                          ? "client_host_timeout"
                          : "client_host_result_channel_closed";
  co_return host_failure(error, call->host_id(), request.tool_name);
}

}  // namespace korvend::daemon
