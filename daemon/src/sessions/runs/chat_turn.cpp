#include "daemon/src/sessions/runs/chat_turn.hpp"

#include <utility>

#include "base/src/async/both.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/runs/context.hpp"
#include "daemon/src/sessions/runs/message_size.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/runs/session_policy.hpp"
#include "daemon/src/sessions/runs/triage.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace {

// The core turn input of a daemon turn request.
chat::TurnInput turn_input(const AppState& state, TurnRequest request,
                           std::shared_ptr<planner::Planner> planner, chat::TurnStrategy strategy) {
  chat::TurnInput input;
  input.message = std::move(request.message);
  input.message_stored = request.message_stored;
  input.context = std::move(request.context);
  input.policy = std::move(request.policy);
  input.planner = std::move(planner);
  input.strategy = strategy;
  input.settings = turn_settings(state);
  input.kill_switch = std::move(request.kill_switch);
  return input;
}

boost::asio::awaitable<void> keep_body(boost::asio::awaitable<TurnResult> task,
                                       std::optional<TurnResult>& out) {
  out.emplace(co_await std::move(task));
}

// The tools the run may call and the policy over them. The listing waits
// on the plugins' MCP servers: a run cancelled meanwhile stops waiting for
// them (the request in flight is cut, the servers stay up for other runs)
// and gathers no tools.
boost::asio::awaitable<void> gather_tools(const AppState& state, const std::string& session_id,
                                          RunCancelReceiver& cancel, CapabilityCatalog& catalog,
                                          chat::SessionToolPolicy& policy) {
  boost::asio::awaitable<CapabilityCatalog> listing = list_capabilities(state);
  std::optional<CapabilityCatalog> listed = co_await cancel.until_received(std::move(listing));
  if (!listed) co_return;
  catalog = std::move(*listed);
  policy = co_await resolve_session_policy(state, std::move(catalog.capabilities), session_id);
}

// The run's context, and the record that its message was received. The
// memory search is left out for a message too large for the window.
boost::asio::awaitable<void> gather_context(const AppState& state, const std::string& session_id,
                                            const std::string& message,
                                            std::optional<records::WorkspaceSnapshot> snapshot,
                                            bool search_memory, ChatContextBuild& context,
                                            Status& received) {
  context =
      co_await build_chat_context(state, session_id, message, std::move(snapshot), search_memory);
  received =
      co_await append_plan_transition(state, session_id, "message_received", "ok", context.summary);
}

}  // namespace

boost::asio::awaitable<TurnResult> run_turn_body(const AppState& state, TurnBodyInput input) {
  auto ports = std::make_shared<DaemonTurnPorts>(state, input.request.session_id,
                                                 input.request.forwarding, input.reservation);
  if (input.report_failure) ports->report_failure_to(std::move(input.report_failure));
  chat::TurnStrategy strategy =
      input.agentic ? chat::TurnStrategy::kAgentic : chat::TurnStrategy::kPlain;
  chat::TurnInput core_input =
      turn_input(state, std::move(input.request), std::move(input.planner), strategy);
  std::shared_ptr<DaemonTurnPorts> body_ports = ports;
  std::optional<TurnResult> body;
  boost::asio::awaitable<void> kept =
      keep_body(chat::run_turn_body(std::move(core_input), std::move(body_ports)), body);
  const bool finished = co_await ports->until_cancelled(std::move(kept));
  TurnResult result = finished ? std::move(*body) : TurnResult(fail(chat::kTurnAborted));
  // The records of calls no step stored (the single planned call's) are
  // part of the run.
  if (Status recorded = co_await ports->store_call_records(); !recorded && result) {
    result = fail(std::move(recorded.error()));
  }
  if (Status published = co_await ports->run_events_published(); !published && result) {
    result = fail(std::move(published.error()));
  }
  // Every run closes, a failed one too: its follower reads its end.
  chat::RunEnd end;
  if (result) {
    end.done = chat::closing_status(*result);
  } else {
    end.done = chat::DoneStatus::kError;
    end.errors.push_back(result.error().joined());
  }
  co_await ports->finish_run(std::move(end));
  if (input.closed != nullptr) *input.closed = ports->close_status();
  co_return result;
}

boost::asio::awaitable<void> run_chat_turn(AppState state, std::string session_id,
                                           PostedMessage posted,
                                           std::optional<records::WorkspaceSnapshot> snapshot,
                                           SessionRunReservation reservation) {
  std::string message = std::move(posted.text);
  CapabilityCatalog catalog;
  chat::SessionToolPolicy policy;
  ChatContextBuild context;
  // A turn whose start cannot be recorded ends at once, before any model
  // call.
  Status received;
  PlannerChoice choice;
  // What stopped a run cancelled before its body.
  std::optional<Error> stopped;
  // While the kill switch is armed the turn does nothing but say so and end
  // "aborted" (chat::run_turn_body): no tools are listed, no context is
  // built, no model is asked, not even to triage.
  std::optional<std::string> engaged = co_await kill_switch_engaged(state);
  // A message too large for the window fails its run before any model is
  // asked: no triage, no embedding of its memory search.
  Status fits;
  if (!engaged) {
    if (state.memory->embedder()) {
      // The memory search embeds the message: it waits for the size, which
      // needs the tools.
      co_await gather_tools(state, session_id, reservation.cancel(), catalog, policy);
      fits = co_await message_fits_window(state, message, policy.capabilities);
      co_await gather_context(state, session_id, message, std::move(snapshot), fits.has_value(),
                              context, received);
    } else {
      // The tools and the context need nothing of each other, and each
      // waits on the blocking pool or the store: gathered side by side,
      // their waits overlap.
      boost::asio::awaitable<void> tools =
          gather_tools(state, session_id, reservation.cancel(), catalog, policy);
      boost::asio::awaitable<void> start =
          gather_context(state, session_id, message, std::move(snapshot), true, context, received);
      co_await both(std::move(tools), std::move(start));
      fits = co_await message_fits_window(state, message, policy.capabilities);
    }
    // The triage asks a model: a run cancelled meanwhile (an abort, a
    // delete, the kill switch) does not triage, and one cancelled while it
    // triages cuts the request short; its turn then ends as a cancelled
    // run does.
    if (received && fits && !reservation.cancel().is_complete()) {
      boost::asio::awaitable<PlannerChoice> triage = triage_difficulty(state, message);
      std::optional<PlannerChoice> triaged =
          co_await reservation.cancel().until_received(std::move(triage));
      if (triaged) choice = std::move(*triaged);
    }
    // A run cancelled before its body names what stopped it, not the
    // planner it was not handed: the switch while it is armed (arming it
    // cancels every run), else the abort or the delete. It is the body's
    // failure, returned before the body waits on anything, so the body
    // ends before its race with the cancel that already came: the run's
    // `error` and its failure's log line name the stop, and no model is
    // asked.
    if (received && reservation.cancel().is_complete()) {
      std::optional<std::string> armed = co_await kill_switch_engaged(state);
      stopped = Error(armed.value_or(std::string(chat::kTurnAborted)));
    }
  }
  chat::TurnStrategy strategy =
      chat::choose_turn_strategy(choice.planner != nullptr, state.config->settings.agentic_loop,
                                 state.models->llm_config != nullptr);

  auto forwarding = std::make_shared<RunEventsForwarding>();
  TurnRequest request;
  request.session_id = session_id;
  request.message = std::move(message);
  request.message_stored = true;
  request.context = std::move(context.context);
  request.policy = std::move(policy);
  chat::TurnInput input =
      turn_input(state, std::move(request), std::move(choice.planner), strategy);
  input.context_trace = std::move(context.trace);
  input.capability_sync_error = std::move(catalog.connector_error);
  if (!received) {
    input.failed_before = std::move(received.error());
  } else if (stopped) {
    input.failed_before = std::move(stopped);
  } else if (!fits) {
    input.failed_before = std::move(fits.error());
  }
  input.kill_switch = std::move(engaged);
  co_await run_reserved_turn(std::move(state), std::move(session_id), std::move(input),
                             std::move(reservation), std::move(forwarding));
}

boost::asio::awaitable<void> run_reserved_turn(AppState state, std::string session_id,
                                               chat::TurnInput input,
                                               SessionRunReservation reservation,
                                               std::shared_ptr<RunEventsForwarding> forwarding) {
  auto ports = std::make_shared<DaemonTurnPorts>(state, session_id, forwarding, &reservation);
  boost::asio::awaitable<void> turn = chat::run_turn(std::move(input), std::move(ports));
  co_await std::move(turn);
  co_await reservation.release();
}

}  // namespace korvend::daemon
