/*
 * Drives one posted message through to a stored end. run_chat_turn gathers catalog, policy and
 * context, then hands them to run_turn_body, which makes either the agentic run or a single
 * planned call, and races that body against the reservation's cancel signal. The pure helpers turn
 * the resulting events into read-backs, published JSON, a summary and a status, so they can be
 * tested without a daemon. From then on one optional `failure` carries the body's error, an abort
 * or a failed text answer, and it decides the closing events, the turn status and the summary.
 */
#include "daemon/src/sessions/chat_turn.hpp"

#include <algorithm>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/tool_call_turn.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/agentic_turn.hpp"
#include "daemon/src/sessions/context.hpp"
#include "daemon/src/sessions/reflection.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_start.hpp"
#include "daemon/src/sessions/session_policy.hpp"
#include "daemon/src/sessions/text_answer.hpp"
#include "daemon/src/sessions/triage.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/chat_invoker.hpp"

namespace korvend::daemon {

namespace {

constexpr char kTarget[] = "korvend_daemon::sessions::chat_turn";
// Serves as the text of the `error` event of a cancelled turn and, as "error=session aborted", as
// the detail of its "completed" transition.
constexpr char kAborted[] = "session aborted";

boost::asio::awaitable<void> publish(const AppState& state, const std::string& session_id,
                                     chat::ChatEvent event) {
  co_await publish_session_event(state, session_id,
                                 session_event_value(session_id, std::move(event)));
}

// What the turn's planner calls and its text answer are given: the message
// and the runtime context.
planner::PlanRequest plan_request(const TurnRequest& request) {
  // The policy is not part of the plan request; run_turn_body passes it to run_tool_call_turn
  // separately.
  return planner::PlanRequest(request.session_id, request.message, request.context);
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
  // The lambda holds references into this coroutine's frame; they stay valid because the frame
  // waits for the blocking job before it goes on.
  auto write = [&store, &session_id, &status] {
    return store::store_run_end_status(store, session_id, status, now_ms());
  };
  // A failure leaves the status the run found; the turn goes on.
  Status stored = co_await run_blocking(std::move(write));
  if (!stored) {
    log::warn(kTarget, "store_run_end_status failed",
              {{"session_id", session_id}, {"error", stored.error().message()}});
  }
}

}  // namespace

boost::asio::awaitable<TurnResult> run_turn_body(const AppState& state, TurnBodyInput input) {
  // Comes before both paths: the agentic one takes ownership of the planner and the other
  // dereferences it.
  if (!input.planner) co_return std::unexpected(std::string("no planner configured"));
  if (input.agentic) {
    co_return co_await drive_agentic_turn(std::move(input.planner), state,
                                          std::move(input.request));
  }
  // Lives in this frame and is passed on by reference, so the call that uses it has to be awaited
  // here, not handed to a detached task.
  DaemonToolInvoker invoker(state);
  Result<std::vector<chat::ChatEvent>> events = co_await chat::run_tool_call_turn(
      plan_request(input.request), input.request.policy, invoker, *input.planner);
  if (!events) co_return std::unexpected(events.error().message());
  // Reads the events before the next line moves them out. Only a planned call that succeeded gets
  // here; the agentic path returned earlier.
  co_await record_session_reflection(state, input.request.session_id, *events);
  co_return std::move(*events);
}

std::vector<ToolReadback> tool_readbacks(const std::vector<chat::ChatEvent>& events) {
  std::vector<ToolReadback> out;
  for (const chat::ChatEvent& event : events) {
    if (!std::holds_alternative<chat::event_kind::ToolResult>(event)) continue;
    std::string status = chat::chat_event_status(event).value_or("unknown");
    // `status` is copied into the first field, not moved: the fields are initialised left to
    // right, and the format call after it still needs the word.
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

std::optional<std::vector<chat::ChatEvent>> events_before_text_answer(
    const std::vector<chat::ChatEvent>& events) {
  auto is_no_tool_error = [](const chat::ChatEvent& event) {
    const auto* error = std::get_if<chat::event_kind::ErrorMessage>(&event);
    return error != nullptr && chat::is_no_tool_selected(error->content);
  };
  // None and an empty list mean different things to run_chat_turn. A body of just the no-tool
  // error and `done` gives an empty list, which still calls for a text answer; a body without that
  // error gives none, and its events are published unchanged.
  if (std::none_of(events.begin(), events.end(), is_no_tool_error)) return std::nullopt;
  std::vector<chat::ChatEvent> out;
  for (const chat::ChatEvent& event : events) {
    // The body's `done` goes too, because the answer is still to come: text, no-tool error, done
    // leaves just the text. Errors of another kind stay in the list.
    if (is_no_tool_error(event) || std::holds_alternative<chat::event_kind::Done>(event)) continue;
    out.push_back(event);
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
                                           PostedMessage posted,
                                           std::optional<records::WorkspaceSnapshot> snapshot,
                                           SessionRunReservation reservation) {
  std::string message = std::move(posted.text);
  CapabilityCatalog catalog = co_await list_capabilities(state);
  chat::SessionToolPolicy policy =
      co_await resolve_session_policy(state, std::move(catalog.capabilities), session_id);
  ChatContextBuild context =
      co_await build_chat_context(state, session_id, message, std::move(snapshot));
  co_await append_plan_transition(state, session_id, "message_received", "ok", context.summary);
  PlannerChoice choice = co_await triage_difficulty(state, message);
  // Has to be read before choice.planner is moved into the body's input further down.
  bool agentic = choice.planner && state.config->settings.agentic_loop;

  // Only the body races the cancel signal: a cancel before or after it does
  // not cut the turn short.
  auto forwarding = std::make_shared<RunEventsForwarding>();
  TurnBodyInput input;
  input.request.session_id = session_id;
  input.request.message = message;
  input.request.message_stored = posted.stored;
  input.request.context = context.context;
  // Copied out before `input` is moved into the body; the text answer may need the message and
  // context after the body has ended.
  planner::PlanRequest answer_request = plan_request(input.request);
  input.request.policy = std::move(policy);
  input.request.forwarding = forwarding;
  input.planner = std::move(choice.planner);
  input.agentic = agentic;
  auto body = run_turn_body(state, std::move(input));
  // An empty result means that the cancel came first. A body that ended by itself gives its
  // TurnResult, which may itself hold an error.
  std::optional<TurnResult> raced = co_await reservation.cancel().until_received(std::move(body));
  // What the turn publishes follows every event the run published, also
  // when the run was cut short.
  co_await events_forwarded(*forwarding);
  bool aborted = !raced;
  // An abort becomes an ordinary error result, so it takes the failure path below; `aborted` is
  // kept beside it to tell the two apart in the `done` event and the turn status.
  TurnResult result = aborted ? TurnResult(std::unexpect, kAborted) : std::move(*raced);
  std::string summary = turn_summary(result);
  // The error the turn ends with: the body's, or that of its text answer.
  std::optional<std::string> failure;
  if (!result) failure = result.error();

  if (result) {
    // Written for agentic runs too, and before the events of a planned call are published.
    for (const ToolReadback& readback : tool_readbacks(*result)) {
      co_await append_plan_transition(state, session_id, "tool_readback", readback.status,
                                      readback.detail);
    }
    // An agentic run has published its events through its own sink. When
    // the planner chose no tool, a "regular" model answers in plain text in
    // place of the no-tool error and the body's `done`.
    std::optional<std::vector<chat::ChatEvent>> before_answer;
    // Without an llm_config there is no model to answer, so the list stays unset and the no-tool
    // error is published as it came.
    if (!agentic && state.models->llm_config) before_answer = events_before_text_answer(*result);
    if (!agentic) {
      // The traces go out only here, so a turn whose body failed publishes neither the context
      // trace nor the connector error.
      std::vector<nlohmann::json> events =
          turn_events_to_publish(session_id, context.trace, catalog.connector_error,
                                 before_answer ? *before_answer : *result);
      for (nlohmann::json& event : events) {
        co_await publish_session_event(state, session_id, std::move(event));
      }
    }
    if (before_answer) {
      // The answer races the same cancel signal as the body. The outer optional is empty on a
      // cancel; the inner Status tells whether the answer itself failed.
      std::optional<Status> answered = co_await reservation.cancel().until_received(
          stream_text_answer(state, session_id, std::move(answer_request)));
      if (!answered) {
        aborted = true;
        failure = kAborted;
      } else if (!*answered) {
        failure = answered->error().message();
      } else {
        // Replaces the body's `done`, which events_before_text_answer left out; without it the
        // session's stream would get no closing event from this path.
        co_await publish(state, session_id, chat::new_status_event(DoneStatus::kCompleted));
      }
      // A successful answer keeps the body's count: a no-tool error and a `done` give "events=2",
      // though neither was published.
      if (failure) summary = "error=" + *failure;
    }
  }
  // Reached by a failed body and by a failed text answer alike, so each ends with one `error`
  // followed by one `done`.
  if (failure) {
    co_await publish(state, session_id, chat::new_error_event(*failure));
    co_await publish(state, session_id,
                     chat::new_status_event(aborted ? DoneStatus::kAborted : DoneStatus::kError));
  }
  // `aborted` is never set without `failure`, so testing the failure first cannot report a
  // cancelled turn as "ok".
  std::string turn_status = !failure ? "ok" : (aborted ? "aborted" : "error");

  co_await store_final_status(state, session_id, turn_status);
  co_await append_plan_transition(state, session_id, "completed", turn_status, summary);
  // Comes last: while the slot is held, no other run can reserve the session between the events,
  // the final status and the "completed" transition.
  co_await reservation.release();
}

}  // namespace korvend::daemon
