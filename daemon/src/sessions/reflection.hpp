// Session reflection: what a finished run leaves in long-term memory about
// itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/src/chat/events.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// Called with the events of every run that was stored. Records nothing yet;
// it never fails its caller.
boost::asio::awaitable<void> record_session_reflection(const AppState& state,
                                                       std::string session_id,
                                                       const std::vector<chat::ChatEvent>& events);

}  // namespace korvend::daemon
