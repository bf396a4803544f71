// DashboardEvents: the dashboard's broadcast channel (capacity 64). Nobody
// holds a receiver of its own, so a send reaches only open dashboard streams.
//
// Thread-safety: the channel is safe to send on and subscribe to from any
// thread; sends never wait.
#pragma once

#include <cstddef>

#include "daemon/src/events/json_broadcast.hpp"

namespace korvend::daemon {

inline constexpr std::size_t kDashboardChannelCapacity = 64;

struct DashboardEvents {
  JsonBroadcast channel{kDashboardChannelCapacity};
};

}  // namespace korvend::daemon
