// The agent settings routes and disabling a plugin.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// Converts the stored JSON to AgentSettings and back, so the answer has the shape of that type
// rather than of the raw file.
boost::asio::awaitable<http::Response> get_agent_settings(const AppState& state, http::Request&,
                                                          const http::Captures&);
// Refuses a body that is not an object or does not convert, before the settings file is touched.
boost::asio::awaitable<http::Response> post_agent_settings(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&);
boost::asio::awaitable<http::Response> post_plugin_disable(const AppState& state, http::Request&,
                                                           const http::Captures& captures);

}  // namespace korvend::daemon
