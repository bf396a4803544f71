// The agentic path of a turn outside a chat turn (an evaluation scenario's
// turn): chat::run_turn_body on the agentic strategy over the daemon's
// ports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/runs/turn_request.hpp"
#include "daemon/src/state.hpp"

namespace korvend::planner {
class Planner;
}

namespace korvend::daemon {

// With the kill switch armed: publishes an `error` naming the switch and its
// reason and a `done` "aborted" event with the session's status "aborted"
// (unless deleted); no model is called. Otherwise runs the agentic loop over the stored history,
// the runtime context and the message, with the goals decomposed from the
// message, stores the run's result and goals, closes the run (its `done`
// with the session's status) and returns the run's events (which its chat
// event sink has published), or the error of the loop or of a record the
// run could not store, in which case nothing more is stored or published.
// `reservation` (may be null) is the session's slot, held by the caller:
// its cancel ends the turn "aborted". `closed` (may be null) is told
// whether the run's close (its `done` and the session's status) was stored.
boost::asio::awaitable<Result<std::vector<chat::ChatEvent>>> drive_agentic_turn(
    std::shared_ptr<planner::Planner> planner, const AppState& state, TurnRequest request,
    SessionRunReservation* reservation = nullptr, Status* closed = nullptr);

}  // namespace korvend::daemon
