#include "daemon/src/routes/dashboard.hpp"

#include "daemon/src/dashboard/service.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/events/streams.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> get_dashboard_stream(const AppState& state, http::Request&,
                                                            const http::Captures&) {
  // Subscribed before answering, so nothing sent after the request is lost.
  co_return sse_response(dashboard_stream(state.dashboard->channel.subscribe()));
}

}  // namespace korvend::daemon
