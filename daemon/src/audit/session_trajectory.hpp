// A session's trajectory read from the daemon's two audit journals (the plan
// transitions and the tool calls at the paths of the daemon's config). Both
// are read whole on each call, on the blocking pool; nothing is cached.
// A coroutine for any task of the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/src/error.hpp"
#include "core/src/eval/trajectory.hpp"

namespace korvend::daemon {

struct AppState;

// The session's trajectory from the state's two audit journals.
boost::asio::awaitable<Result<eval::SessionTrajectory>> load_session_trajectory(
    const AppState& state, std::string session_id);

}  // namespace korvend::daemon
