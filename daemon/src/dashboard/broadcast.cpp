/*
 * Moves one JSON value into the dashboard channel and reads a send count of zero as nobody
 * listening, which earns a debug line only.
 */
#include "daemon/src/dashboard/broadcast.hpp"

#include <utility>

#include "base/src/log.hpp"

namespace korvend::daemon {

namespace {
constexpr char kBroadcastLogTarget[] = "korvend_daemon::dashboard";
}  // namespace

void broadcast_dashboard_event(const JsonBroadcast& channel, nlohmann::json value) {
  if (channel.send(std::move(value)) == 0) {
    log::debug(kBroadcastLogTarget,
               "dashboard broadcast send failed (no receivers): channel closed");
  }
}

}  // namespace korvend::daemon
