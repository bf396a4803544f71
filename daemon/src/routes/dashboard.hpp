// Dashboard routes: the snapshot (open alerts, behaviour insights and the
// scheduler's status), the acknowledgement of an alert, the user profile,
// and the live stream of dashboard messages.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// GET /api/dashboard/snapshot: 200 {"ok", "snapshot": {"agent", "alerts",
// "insights"}}; a part the store cannot give is empty.
boost::asio::awaitable<http::Response> get_dashboard_snapshot(const AppState& state, http::Request&,
                                                              const http::Captures&);

// POST /api/dashboard/alerts/{id}/ack: 200 {"ok"}, 404 "alert not found or
// already acknowledged", or 500 with the store's error.
boost::asio::awaitable<http::Response> acknowledge_dashboard_alert_route(
    const AppState& state, http::Request&, const http::Captures& captures);

// GET /api/dashboard/profile: 200 {"ok", "profile"}, or 500 with the error.
boost::asio::awaitable<http::Response> get_dashboard_profile(const AppState& state, http::Request&,
                                                             const http::Captures&);

// GET /api/dashboard/stream: {"type":"connected"}, then every message of the
// dashboard channel as it arrives.
boost::asio::awaitable<http::Response> get_dashboard_stream(const AppState& state, http::Request&,
                                                            const http::Captures&);

}  // namespace korvend::daemon
