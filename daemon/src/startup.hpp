// The start-up routine: prepares everything the daemon needs, in a fixed
// order, then serves the router until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"

namespace korvend {
class Runtime;
}

namespace korvend::daemon {

struct AppState;

// Returns only when binding fails or serving ends.
boost::asio::awaitable<Status> run_daemon(Runtime& runtime);

}  // namespace korvend::daemon
