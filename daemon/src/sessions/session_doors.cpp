#include "daemon/src/sessions/session_doors.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/session_queue.hpp"
#include "daemon/src/sessions/turn_ports.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

RunKey run_slot_key(const std::string& session_id) { return RunKey{RunKind::kSession, session_id}; }

tools::ToolCallRequest request_of(const store::CallOut& call) {
  tools::ToolCallRequest request;
  request.connector_id = call.connector_id;
  request.tool_name = call.tool_name;
  request.tool_call_id = call.tool_call_id;
  request.session_id = call.session_id;
  request.args = call.args;
  return request;
}

}  // namespace

boost::asio::awaitable<void> in_session_step(const AppState& state, std::string session_id,
                                             std::function<boost::asio::awaitable<void>()> step) {
  SessionQueue::Turn turn = co_await state.session_queue->enter(std::move(session_id));
  co_await step();
}

boost::asio::awaitable<std::optional<std::string>> current_run(const AppState& state,
                                                               const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->holder(std::move(key));
}

boost::asio::awaitable<bool> in_run_step(const AppState& state, std::string session_id,
                                         std::string run_id,
                                         std::function<boost::asio::awaitable<void>()> step) {
  SessionQueue::Turn turn = co_await state.session_queue->enter(session_id);
  std::optional<std::string> current = co_await current_run(state, session_id);
  if (current != run_id) co_return false;
  co_await step();
  co_return true;
}

boost::asio::awaitable<bool> end_current_run(const AppState& state, const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->remove_and_cancel(std::move(key));
}

boost::asio::awaitable<SettledSessionCalls> settle_session_calls_out(const AppState& state,
                                                                     const std::string& session_id,
                                                                     const std::string& why) {
  SettledSessionCalls out;
  const store::Store& store = state.store;
  auto list = [&store, &session_id] {
    auto noted = [&session_id](store::Connection& conn) {
      return store::list_session_calls_out(conn, session_id);
    };
    return store::with_connection(store, noted);
  };
  Result<std::vector<store::CallOut>> noted = co_await run_blocking(std::move(list));
  if (!noted) {
    out.listed = fail(std::move(noted.error()));
  } else {
    for (const store::CallOut& call : *noted) out.calls.push_back(request_of(call));
  }
  const std::string may_have_run = why + ": " + store::kMayHaveRunText;
  SettledCallsOut settled =
      co_await settle_calls_out(state, session_id, out.calls, why,
                                [&may_have_run](const std::string&) { return may_have_run; });
  out.never_ran = std::move(settled.never_ran);
  out.audited = std::move(settled.audited);
  co_return out;
}

boost::asio::awaitable<WithdrawnHostCalls> withdraw_host_calls(
    const AppState& state, std::function<bool(const std::string& session_id)> withdraw,
    std::string why, TakenCallAnswer answer) {
  std::vector<HostToolCallLease> withdrawn =
      co_await state.hosts->withdraw_sessions(std::move(withdraw));
  WithdrawnHostCalls out;
  for (HostToolCallLease& lease : withdrawn) {
    tools::ToolCallRequest request;
    request.connector_id = std::move(lease.connector_id);
    request.tool_name = std::move(lease.tool_name);
    request.tool_call_id = std::move(lease.tool_call_id);
    request.session_id = std::move(lease.session_id);
    request.args = std::move(lease.args);
    request.decision = lease.decision;
    request.execution_class = records::ToolOwnershipClass::kFrontendLocal;
    request.execution_policy = lease.execution_policy;
    records::ToolAuditRecord record;
    if (lease.taken) {
      out.taken.emplace(request.session_id, request.tool_call_id);
      std::string answered = answer ? answer(request.session_id, request.tool_call_id)
                                    : why + ": " + store::kMayHaveRunText;
      record = build_answered_call_record(request, kSourceChat, records::ToolResultStatus::kError,
                                          answered);
    } else {
      out.never_taken.emplace(request.session_id, request.tool_call_id);
      Result<tools::ToolCallResult> outcome =
          tools::ToolCallResult{{{"ok", false},
                                 {"error", kHostCallWithdrawn},
                                 {"reason", why},
                                 {"tool_name", request.tool_name}},
                                records::ToolResultStatus::kError};
      record = build_tool_audit_record(request, kSourceChat, "deny",
                                       std::string(kHostCallWithdrawn) + ": " + why, outcome);
    }
    Status audited = co_await write_tool_audit_record(state, std::move(record));
    warn_if_write_failed(audited, "auditing a withdrawn client host call", request.session_id);
    if (!audited && out.audited) out.audited = std::move(audited);
  }
  co_return out;
}

}  // namespace korvend::daemon
