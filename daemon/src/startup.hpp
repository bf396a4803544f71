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

// Reads stored embedding blobs as consecutive 32-bit little-endian floats;
// nullopt when the length is not a multiple of 4.
std::optional<std::vector<float>> decode_embedding(const std::vector<uint8_t>& bytes);

}  // namespace korvend::daemon
