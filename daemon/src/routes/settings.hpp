// The agent settings routes: GET and POST /api/settings/agent.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// Takes its text from the config service and sends it unchanged.
boost::asio::awaitable<http::Response> get_agent_settings(const AppState& state, http::Request&,
                                                          const http::Captures&);
// A JSON body that is refused, or a write that fails, is answered 200 with `ok` false and the
// reason.
boost::asio::awaitable<http::Response> post_agent_settings(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&);

}  // namespace korvend::daemon
