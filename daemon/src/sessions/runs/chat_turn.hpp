// The chat turn: the body of one session run started by a posted message,
// from listing the capabilities to freeing the run slot. Every outcome is a
// session event, a store row or a plan transition; the turn itself returns
// nothing and never fails.
//
// In order: the capability catalog and the session's tool policy, the
// runtime context, the "message_received" transition (a turn whose start
// cannot be recorded calls no model and ends in that error), triage, the
// turn body raced against the run's cancel signal, the records of calls no
// step stored, one "tool_readback" transition per tool result, the events of
// the body, the "completed" transition, an `error` event per failure, the
// closing `done` with the session's final status, and the release of the
// slot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/chat/events.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/workspace_snapshot.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/runs/turn_request.hpp"
#include "daemon/src/state.hpp"

namespace korvend::planner {
class Planner;
}

namespace korvend::daemon {

using chat::events_before_text_answer;
using chat::tool_readbacks;
using chat::ToolReadback;
using chat::turn_summary;
using chat::TurnResult;

// What the body of one turn is given.
struct TurnBodyInput {
  TurnRequest request;
  std::shared_ptr<planner::Planner> planner;  // none: the turn fails
  bool agentic = false;                       // the agentic loop, else the single planned call
  // Told the cause of a run that ends in error, in place of the "session
  // run failed" warning (DaemonTurnPorts::report_failure_to); may be empty.
  std::function<void(const std::string& cause)> report_failure{};
  // The run's slot, held by the caller until the body returns: its cancel
  // signal cuts the body short, and the close frees it.
  SessionRunReservation* reservation = nullptr;
  // When given, told whether the run's close (its `done` and the session's
  // status) was stored; a caller that reports the run's end names the
  // missing record with it.
  Status* closed = nullptr;
};

// The body of one turn on a session (chat::run_turn_body) over the daemon's
// ports: the error "no planner configured" without a planner, else the
// agentic body when `agentic` is set, else the single planned call. A
// loop-trigger run and a scenario turn drive their turn through it, on the
// slot they reserved: the body races its cancel signal (a cancelled body
// ends "session aborted"). Every run is closed here (close_session_run): one
// that failed with an `error` event and `done` "error" (or "aborted" once
// its slot was cancelled), the others with the `done` their events end
// with.
boost::asio::awaitable<TurnResult> run_turn_body(const AppState& state, TurnBodyInput input);

// The turn of the reservation's run (chat::run_turn over the daemon's
// ports, its flow chosen from the triaged planner, the `agentic_loop`
// setting and the "regular" profile), then the release of the slot. Owns its
// inputs: it runs as a detached task.
boost::asio::awaitable<void> run_chat_turn(AppState state, std::string session_id,
                                           PostedMessage message,
                                           std::optional<records::WorkspaceSnapshot> snapshot,
                                           SessionRunReservation reservation);

// The turn itself once its input is gathered: chat::run_turn over the
// daemon's ports, raced against the reservation's cancel signal, then the
// release of the slot. `forwarding` (may be null) is told when the run's
// events are all published.
boost::asio::awaitable<void> run_reserved_turn(
    AppState state, std::string session_id, chat::TurnInput input,
    SessionRunReservation reservation, std::shared_ptr<RunEventsForwarding> forwarding = nullptr);

}  // namespace korvend::daemon
