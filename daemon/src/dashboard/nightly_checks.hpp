// The nightly dashboard checks: once a night the daemon reads the user's
// memories for signs of trading behaviour, replaces the nightly insights in
// the store, derives the user profile "default" from the memories, the
// insights, the tool statistics and the sessions, and tells open dashboard
// streams to reload.
//
// The checks never fail as a whole: a failed insight replacement is logged
// as a warning and leaves the earlier insights; a failed read of what the
// profile is derived from counts as nothing read; a failed profile write
// leaves the earlier profile.
//
// Coroutines on the daemon's runtime; store work runs on the blocking pool.
// Lock order: the memory lock, then the store's connection lock.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace korvend::daemon {

struct AppState;

// Under the memory lock, held until the store transaction has ended: the
// insights of the memory entries replace the earlier nightly insights.
boost::asio::awaitable<void> refresh_behavior_insights(AppState state);

// Derives the profile from a copy of the memory entries (the memory lock is
// held only to copy them) and the store's rows, and upserts it.
boost::asio::awaitable<void> refresh_user_profile(AppState state);

// The insights, then the profile, then {"type":"refresh"} to the dashboard
// streams.
boost::asio::awaitable<void> run_dashboard_checks(AppState state);

// The body of the nightly job: the checks, then the plain line "korvend
// nightly dashboard checks completed" on standard output.
boost::asio::awaitable<void> dashboard_checks(AppState state);

// The nightly table's callback: spawns dashboard_checks detached on the
// calling thread's runtime with a copy of the state.
void start_dashboard_checks(const AppState& state);

}  // namespace korvend::daemon
