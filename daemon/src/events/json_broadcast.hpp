// The broadcast channel of JSON values that session, host and dashboard
// streams listen on.
#pragma once

#include <nlohmann/json.hpp>

#include "base/src/async/broadcast.hpp"

namespace korvend::daemon {

using JsonBroadcast = Broadcast<nlohmann::json>;

}  // namespace korvend::daemon
