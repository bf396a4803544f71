// The plugin routes.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// GET /api/plugins
boost::asio::awaitable<http::Response> get_plugins(const AppState& state, http::Request&,
                                                   const http::Captures&);

// POST /api/plugins/install
boost::asio::awaitable<http::Response> post_plugin_install(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&);

// POST /api/plugins/{id}/enable
boost::asio::awaitable<http::Response> post_plugin_enable(const AppState& state, http::Request&,
                                                          const http::Captures& captures);

// POST /api/plugins/{id}/disable
boost::asio::awaitable<http::Response> post_plugin_disable(const AppState& state, http::Request&,
                                                           const http::Captures& captures);

}  // namespace korvend::daemon
