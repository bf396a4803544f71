// The agentic path of a turn: the kill-switch check, the conversation with
// the turn's runtime context and message, the goals of the request, the
// agentic loop and the storing of what it left.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/src/chat/events.hpp"
#include "core/src/chat/goals.hpp"
#include "daemon/src/sessions/turn_request.hpp"
#include "daemon/src/state.hpp"

namespace korvend::planner {
class Planner;
}

namespace korvend::daemon {

// The goals of a request, the root goal (the whole message, its kind from
// the keyword table) first; its sub-goals come from the "regular" model
// when `goal_decompose` is on. Any failure of the model call or its answer
// leaves the root goal alone; an answer of more than 12 goals prints
// "korvend: goal decomposition returned <n> items, truncating to 12" on
// standard error. Never empty.
boost::asio::awaitable<std::vector<chat::SessionGoal>> decompose_goals(const AppState& state,
                                                                       std::string message);

// With the kill switch armed: publishes a `done` "aborted" event, marks the
// session "aborted" (unless deleted) and returns that one event; no model is
// called. Otherwise runs the agentic loop over the stored history, the
// runtime context and the message, stores the run's result and goals, and
// returns the run's events (which its chat event sink has published), or
// the loop's error text, in which case nothing is stored.
boost::asio::awaitable<std::expected<std::vector<chat::ChatEvent>, std::string>> drive_agentic_turn(
    std::shared_ptr<planner::Planner> planner, const AppState& state, TurnRequest request);

}  // namespace korvend::daemon
