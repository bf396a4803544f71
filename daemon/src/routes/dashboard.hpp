// Dashboard routes: the live stream of dashboard messages.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// GET /api/dashboard/stream: {"type":"connected"}, then every message of the
// dashboard channel as it arrives.
boost::asio::awaitable<http::Response> get_dashboard_stream(const AppState& state, http::Request&,
                                                            const http::Captures&);

}  // namespace korvend::daemon
