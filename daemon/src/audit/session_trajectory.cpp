/*
 * Takes the two journal paths from the daemon's config and hands them to the eval reader of the
 * same name, whose result or error is passed on unchanged.
 */
#include "daemon/src/audit/session_trajectory.hpp"

#include <utility>

#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

boost::asio::awaitable<Result<eval::SessionTrajectory>> load_session_trajectory(
    const AppState& state, std::string session_id) {
  // The coroutine body starts only when awaited, so state must still be alive then.
  eval::TrajectoryJournals journals{state.config->plan_transitions_path,
                                    state.config->tool_audit_path};
  co_return co_await eval::load_session_trajectory(std::move(journals), std::move(session_id));
}

}  // namespace korvend::daemon
