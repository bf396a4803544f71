// The chat turn: the body of one session run started by a posted message,
// from listing the capabilities to freeing the run slot. Every outcome is a
// session event, a store row or a plan transition; the turn itself returns
// nothing and never fails.
//
// In order: the capability catalog and the session's tool policy, the
// runtime context, the "message_received" transition, triage, the turn body
// raced against the run's cancel signal, one "tool_readback" transition per
// tool result, the events of the body (or an `error` and a `done` event,
// published once the events of an agentic run are), the session's final
// status, the "completed" transition and the release of the slot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/chat/events.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/workspace_snapshot.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/turn_request.hpp"
#include "daemon/src/state.hpp"

namespace korvend::planner {
class Planner;
}

namespace korvend::daemon {

// What a turn body produced: the run's chat events in emission order, or
// the error text that ends the turn.
using TurnResult = std::expected<std::vector<chat::ChatEvent>, std::string>;

// What the body of one turn is given.
struct TurnBodyInput {
  TurnRequest request;
  std::shared_ptr<planner::Planner> planner;  // none: the turn fails
  bool agentic = false;                       // the agentic loop, else the single planned call
};

// The body of one turn on a session: the error "no planner configured"
// without a planner, else the agentic path (drive_agentic_turn) when
// `agentic` is set. Both the chat turn and a loop-trigger run drive their
// turn through it.
boost::asio::awaitable<TurnResult> run_turn_body(const AppState& state, TurnBodyInput input);

// The turn of the reservation's run; see above. Owns its inputs: it runs as
// a detached task.
boost::asio::awaitable<void> run_chat_turn(AppState state, std::string session_id,
                                           PostedMessage message,
                                           std::optional<records::WorkspaceSnapshot> snapshot,
                                           SessionRunReservation reservation);

// The "tool_readback" transition of one tool result: its status word, and
// "connector=<id>;tool=<name>;status=<word>".
struct ToolReadback {
  std::string status;
  std::string detail;
};
// One per `tool_result` event, in event order.
std::vector<ToolReadback> tool_readbacks(const std::vector<chat::ChatEvent>& events);

// What a turn that ran its body without the agentic loop publishes, in
// order: the context trace (when one was built), the trace "connector
// capability sync degraded: <error>" (when a connector failed to list its
// tools), then every event of the body, each as the session's event JSON.
std::vector<nlohmann::json> turn_events_to_publish(
    const std::string& session_id, const std::optional<chat::ChatEvent>& context_trace,
    const std::optional<std::string>& capability_sync_error,
    const std::vector<chat::ChatEvent>& events);

// When the body's events hold an `error` that says the planner chose no
// tool: the events to publish before the text answer that replaces it,
// which are all but those errors and the `done` events. None otherwise.
std::optional<std::vector<chat::ChatEvent>> events_before_text_answer(
    const std::vector<chat::ChatEvent>& events);

// The detail of the "completed" transition: "events=<n>" or "error=<text>".
std::string turn_summary(const TurnResult& result);

// The session status a turn status leaves: "ok" -> "completed", "aborted"
// -> "aborted", anything else -> "error".
std::string session_status_for_turn(const std::string& turn_status);

}  // namespace korvend::daemon
