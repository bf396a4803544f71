// Session routes: the stored events of a session and its live event stream.
#pragma once

#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// GET /api/sessions/{id}/events: every stored event of the session.
boost::asio::awaitable<http::Response> get_session_events(const AppState& state, http::Request&,
                                                          const http::Captures& captures);

// GET /api/sessions/{id}/stream: replay after the cursor (query `after_seq`,
// else the "last-event-id" header, else 0), then the end or the live events.
boost::asio::awaitable<http::Response> stream_session_events(const AppState& state,
                                                             http::Request& request,
                                                             const http::Captures& captures);

}  // namespace korvend::daemon
