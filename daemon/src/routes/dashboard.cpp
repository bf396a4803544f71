#include "daemon/src/routes/dashboard.hpp"

#include "daemon/src/sse.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/streams.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> get_dashboard_stream(const AppState& state, http::Request&,
                                                            const http::Captures&) {
  // Subscribed before answering, so nothing sent after the request is lost.
  co_return sse_response(dashboard_stream(state.dashboard_events.subscribe()));
}

}  // namespace korvend::daemon
