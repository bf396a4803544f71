// HostRegistry: the registered client hosts, the executors waiting for host
// tool results, and one broadcast channel per host (capacity 512).
//
// Thread-safety: each map is async-locked. The client-host map and the host
// channels are never held together: the host map is released before the
// channels are taken. The waiters map is taken only after the host map has
// been released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/src/async/async_locked.hpp"
#include "base/src/async/oneshot.hpp"
#include "core/src/tools/tool_call.hpp"
#include "daemon/src/events/json_broadcast.hpp"
#include "daemon/src/hosts/client_host.hpp"

namespace korvend::daemon {

inline constexpr std::size_t kHostChannelCapacity = 512;

// Where a client host's outcome (result JSON and status) goes to the call
// waiting for it. The ticket tells the waiting call's own entry apart from a
// later call's under the same tool call id, so a call that stops waiting
// removes only its own.
struct HostResultWaiter {
  OneShotSender<tools::ToolCallResult> sender;
  std::uint64_t ticket = 0;
};

struct HostRegistry {
  // Host id -> the registered host with its queue of pending tool calls.
  AsyncLocked<std::map<std::string, ClientHostEntry>> client_hosts;
  // Host tool call id -> where its result goes to the waiting executor.
  AsyncLocked<std::map<std::string, HostResultWaiter>> host_result_waiters;
  // Host id -> the host's channel, made on first use; channels without a
  // receiver are dropped on the next lookup.
  AsyncLocked<std::map<std::string, JsonBroadcast>> host_channels;
};

}  // namespace korvend::daemon
