/*
 * Copies the shared planner pointer into the choice without suspending; the message is unread,
 * difficulty stays empty.
 */
#include "daemon/src/sessions/triage.hpp"

#include "daemon/src/models/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

boost::asio::awaitable<PlannerChoice> triage_difficulty(const AppState& state, std::string) {
  PlannerChoice choice;
  choice.planner = state.models->planner;
  co_return choice;
}

}  // namespace korvend::daemon
