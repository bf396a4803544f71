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

// Reads stored embedding blobs as consecutive 32-bit little-endian floats;
// nullopt when the length is not a multiple of 4.
std::optional<std::vector<float>> decode_embedding(const std::vector<uint8_t>& bytes);

}  // namespace korvend::daemon
