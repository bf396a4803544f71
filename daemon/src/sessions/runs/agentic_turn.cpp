/*
 * Packs the request, the planner and the caller's `reservation` and `closed` pointers into one
 * agentic input for run_turn_body and returns its result; both pointers, where given, must stay
 * valid until the turn ends.
 */
#include "daemon/src/sessions/runs/agentic_turn.hpp"

#include <utility>

#include "daemon/src/sessions/runs/chat_turn.hpp"

namespace korvend::daemon {

boost::asio::awaitable<Result<std::vector<chat::ChatEvent>>> drive_agentic_turn(
    std::shared_ptr<planner::Planner> planner, const AppState& state, TurnRequest request,
    SessionRunReservation* reservation, Status* closed) {
  TurnBodyInput input;
  input.reservation = reservation;
  input.closed = closed;
  input.request = std::move(request);
  input.planner = std::move(planner);
  input.agentic = true;
  boost::asio::awaitable<TurnResult> body = run_turn_body(state, std::move(input));
  co_return co_await std::move(body);
}

}  // namespace korvend::daemon
