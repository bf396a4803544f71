// The start-up routine: prepares everything the daemon needs, in a fixed
// order, then serves the router until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/http/server.hpp"

namespace korvend {
class Runtime;
}

namespace korvend::daemon {

struct AppState;

// What the daemon takes from its environment before any thread starts: the
// logging filter and the subscription login path are settled (the latter
// may set a variable, which is only safe while the process has one thread),
// and the bind address is read.
struct StartupEnvironment {
  http::SocketAddress bind;
};
StartupEnvironment settle_startup_environment();

// Returns only when binding fails or serving ends. File and store work runs
// on the blocking pool; nothing is served before it is done.
boost::asio::awaitable<Status> run_daemon(Runtime& runtime, StartupEnvironment environment);

// The daemon process's body after its process-wide settings (mask, signals,
// heap): settles the environment, builds the runtime and runs the daemon on
// it. Returns the exit code when building the runtime fails or serving ends;
// a failed start is said on standard error and ends the process with 1.
int run_daemon_process();

}  // namespace korvend::daemon
