#include "daemon/src/sessions/chat_turn.hpp"

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/agentic_turn.hpp"
#include "daemon/src/sessions/context.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_start.hpp"
#include "daemon/src/sessions/session_policy.hpp"
#include "daemon/src/sessions/triage.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/catalog.hpp"

namespace korvend::daemon {

namespace {

constexpr char kAborted[] = "session aborted";

boost::asio::awaitable<void> publish(const AppState& state, const std::string& session_id,
                                     chat::ChatEvent event) {
  co_await publish_session_event(state, session_id,
                                 session_event_value(session_id, std::move(event)));
}

// The final status of the session; a deleted session's row is left alone.
// A "completed" turn keeps a "pending" or "aborted" that the run stored
// itself: a session waiting for an approval stays open for its stream and
// listed as incomplete.
boost::asio::awaitable<void> store_final_status(const AppState& state,
                                                const std::string& session_id,
                                                const std::string& turn_status) {
  if (co_await is_session_deleted(state, session_id)) co_return;
  const store::Store& store = state.store;
  std::string status = session_status_for_turn(turn_status);
  auto write = [&store, &session_id, &status] {
    // A failure leaves the status the run found; the turn goes on.
    (void)store::store_run_end_status(store, session_id, status, now_ms());
  };
  co_await run_blocking(std::move(write));
}

}  // namespace

boost::asio::awaitable<TurnResult> run_turn_body(const AppState& state, TurnBodyInput input) {
  if (!input.planner) co_return std::unexpected(std::string("no planner configured"));
  if (input.agentic) {
    co_return co_await drive_agentic_turn(std::move(input.planner), state,
                                          std::move(input.request));
  }
  // Here the single planned call (run_tool_call_turn through the tool
  // dispatcher, then record_session_reflection) takes the turn. Until it
  // exists, such a turn ends with this error.
  co_return std::unexpected(std::string("turn body not built yet"));
}

std::vector<ToolReadback> tool_readbacks(const std::vector<chat::ChatEvent>& events) {
  std::vector<ToolReadback> out;
  for (const chat::ChatEvent& event : events) {
    if (!std::holds_alternative<chat::event_kind::ToolResult>(event)) continue;
    std::string status = chat::chat_event_status(event).value_or("unknown");
    out.push_back({status, fmt::format("connector={};tool={};status={}",
                                       chat::event_connector_id(event).value_or("unknown"),
                                       chat::event_tool_name(event).value_or("unknown"), status)});
  }
  return out;
}

std::vector<nlohmann::json> turn_events_to_publish(
    const std::string& session_id, const std::optional<chat::ChatEvent>& context_trace,
    const std::optional<std::string>& capability_sync_error,
    const std::vector<chat::ChatEvent>& events) {
  std::vector<nlohmann::json> out;
  if (context_trace) out.push_back(session_event_value(session_id, *context_trace));
  if (capability_sync_error) {
    out.push_back(session_event_value(
        session_id, chat::new_plain_trace_event("connector capability sync degraded: " +
                                                *capability_sync_error)));
  }
  for (const chat::ChatEvent& event : events) {
    out.push_back(session_event_value(session_id, event));
  }
  return out;
}

std::string turn_summary(const TurnResult& result) {
  if (result) return fmt::format("events={}", result->size());
  return "error=" + result.error();
}

std::string session_status_for_turn(const std::string& turn_status) {
  if (turn_status == "ok") return "completed";
  if (turn_status == "aborted") return "aborted";
  return "error";
}

boost::asio::awaitable<void> run_chat_turn(AppState state, std::string session_id,
                                           std::string message,
                                           std::optional<records::WorkspaceSnapshot> snapshot,
                                           SessionRunReservation reservation) {
  CapabilityCatalog catalog = co_await list_capabilities(state);
  chat::SessionToolPolicy policy =
      co_await resolve_session_policy(state, std::move(catalog.capabilities), session_id);
  ChatContextBuild context =
      co_await build_chat_context(state, session_id, message, std::move(snapshot));
  co_await append_plan_transition(state, session_id, "message_received", "ok", context.summary);
  PlannerChoice choice = co_await triage_difficulty(state, message);
  bool agentic = choice.planner && state.config->settings.agentic_loop;

  // Only the body races the cancel signal: a cancel before or after it does
  // not cut the turn short.
  auto forwarding = std::make_shared<RunEventsForwarding>();
  TurnBodyInput input;
  input.request.session_id = session_id;
  input.request.message = message;
  input.request.context = context.context;
  input.request.policy = std::move(policy);
  input.request.forwarding = forwarding;
  input.planner = std::move(choice.planner);
  input.agentic = agentic;
  auto body = run_turn_body(state, std::move(input));
  std::optional<TurnResult> raced = co_await reservation.cancel().until_received(std::move(body));
  // What the turn publishes follows every event the run published, also
  // when the run was cut short.
  co_await events_forwarded(*forwarding);
  bool aborted = !raced;
  TurnResult result = aborted ? TurnResult(std::unexpect, kAborted) : std::move(*raced);
  std::string turn_status = result ? "ok" : (aborted ? "aborted" : "error");

  if (result) {
    for (const ToolReadback& readback : tool_readbacks(*result)) {
      co_await append_plan_transition(state, session_id, "tool_readback", readback.status,
                                      readback.detail);
    }
    // An agentic run has published its events through its own sink.
    if (!agentic) {
      std::vector<nlohmann::json> events =
          turn_events_to_publish(session_id, context.trace, catalog.connector_error, *result);
      for (nlohmann::json& event : events) {
        co_await publish_session_event(state, session_id, std::move(event));
      }
    }
  } else {
    chat::ChatEvent error = chat::new_error_event(result.error());
    co_await publish(state, session_id, std::move(error));
    chat::ChatEvent done =
        chat::new_status_event(aborted ? DoneStatus::kAborted : DoneStatus::kError);
    co_await publish(state, session_id, std::move(done));
  }

  co_await store_final_status(state, session_id, turn_status);
  co_await append_plan_transition(state, session_id, "completed", turn_status,
                                  turn_summary(result));
  co_await reservation.release();
}

}  // namespace korvend::daemon
