// The plugin routes.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// POST /api/plugins/{id}/disable
boost::asio::awaitable<http::Response> post_plugin_disable(const AppState& state, http::Request&,
                                                           const http::Captures& captures);

}  // namespace korvend::daemon
