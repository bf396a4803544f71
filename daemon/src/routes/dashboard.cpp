/*
 * Feeds the dashboard in two ways: plain requests for the current snapshot, the profile and the
 * acknowledgement of an alert, and a server-sent event stream for what comes later. The plain
 * routes await the dashboard service or a blocking store read and answer once. The stream route
 * subscribes to the channel in the shared state and hands that subscription to the response, which
 * then delivers messages as they arrive.
 */
#include "daemon/src/routes/dashboard.hpp"

#include "base/src/async/runtime.hpp"
#include "daemon/src/dashboard/service.hpp"
#include "daemon/src/dashboard/snapshot.hpp"
#include "daemon/src/dashboard/user_profile.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/events/streams.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> get_dashboard_snapshot(const AppState& state, http::Request&,
                                                              const http::Captures&) {
  // The trigger count comes from the loop registry in the state and is passed in, so the snapshot
  // function does not have to look there itself.
  DashboardSnapshot snapshot =
      co_await dashboard_snapshot(state, count_active_triggers(*state.loops));
  co_return json_ok({{"ok", true}, {"snapshot", dashboard_snapshot_to_value(snapshot)}});
}

boost::asio::awaitable<http::Response> acknowledge_dashboard_alert_route(
    const AppState& state, http::Request&, const http::Captures& captures) {
  Result<bool> acknowledged = co_await acknowledge_dashboard_alert(state, captures.at("id"));
  // The failed store call must be ruled out first, as the bool can be read only from a successful
  // result. False then covers both an unknown id and an alert acknowledged earlier, which the
  // answer does not tell apart.
  if (!acknowledged) co_return json_failure(500, acknowledged.error().message());
  if (!*acknowledged) co_return json_failure(404, "alert not found or already acknowledged");
  co_return json_ok({{"ok", true}});
}

boost::asio::awaitable<http::Response> get_dashboard_profile(const AppState& state, http::Request&,
                                                             const http::Captures&) {
  const store::Store& store = state.store;
  // The store is captured by reference, so the state must stay alive until the awaited job is
  // done.
  auto load = [&store] { return load_user_profile(store); };
  Result<std::optional<records::UserProfile>> profile = co_await run_blocking(load);
  if (!profile) co_return json_failure(500, profile.error().message());
  // Before the first nightly run there is no row: the empty profile.
  records::UserProfile shown;
  // The id is set so that the placeholder has the same identity as a stored default profile; a
  // profile found in the store replaces it whole.
  shown.id = records::kDefaultProfileId;
  co_return json_ok({{"ok", true}, {"profile", json::to_value(profile->value_or(shown))}});
}

boost::asio::awaitable<http::Response> get_dashboard_stream(const AppState& state, http::Request&,
                                                            const http::Captures&) {
  // Subscribed before answering, so nothing sent after the request is lost.
  co_return sse_response(dashboard_stream(state.dashboard->channel.subscribe()));
}

}  // namespace korvend::daemon
