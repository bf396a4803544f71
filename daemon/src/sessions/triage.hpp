// Triage: how hard a request is, and which planner a chat turn uses for it.
//
// triage_difficulty may be called from any runtime thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace korvend::planner {
class Planner;
}

namespace korvend::daemon {

struct AppState;

enum class Difficulty { kEasy, kMedium, kHard };

struct PlannerChoice {
  // The planner of the turn (a client of its own or the daemon's shared
  // planner); none when the daemon has neither.
  std::shared_ptr<planner::Planner> planner;
  // None when no grading took place.
  std::optional<Difficulty> difficulty;
};

// The planner for the message. Grades nothing yet: every turn gets the
// daemon's shared planner, or none.
boost::asio::awaitable<PlannerChoice> triage_difficulty(const AppState& state, std::string message);

}  // namespace korvend::daemon
