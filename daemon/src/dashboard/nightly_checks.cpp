/*
 * Rebuilds what the dashboard derives from the memories: first the behaviour insights, then the
 * user profile, then a refresh message to the open streams. The insights go first because the
 * profile reads them back from the store, together with rows other sources put there. Both steps
 * log a failed write and return normally, so the message follows in either case. The coroutines
 * take AppState by value, so a detached run works on its own copy.
 */
#include "daemon/src/dashboard/nightly_checks.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "base/src/plain_line.hpp"
#include "core/src/dashboard/behavior_insights.hpp"
#include "core/src/dashboard/user_profile.hpp"
#include "daemon/src/dashboard/broadcast.hpp"
#include "daemon/src/dashboard/service.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/insights.hpp"
#include "daemon/src/store/profiles.hpp"

namespace korvend::daemon {

namespace {

constexpr char kNightlyChecksLogTarget[] = "korvend_daemon::dashboard";

// A failed read counts as an empty list, with no log line, so the profile is still derived from
// the sources that did read.
template <class T>
std::vector<T> rows_or_none(Result<std::vector<T>> rows) {
  return rows ? std::move(*rows) : std::vector<T>{};
}

}  // namespace

boost::asio::awaitable<void> refresh_behavior_insights(AppState state) {
  std::vector<records::BehaviorInsight> insights =
      co_await state.memory->with_store([](const memory::MemoryStore& memory) {
        return dashboard::detect_behavior_insights(memory.entries, now_ms());
      });
  // The reference captures hold because state and insights live in the coroutine frame, which
  // stays suspended until the job has finished.
  auto job = [&state, &insights] { return store::replace_nightly_insights(state.store, insights); };
  Status replaced = co_await run_blocking(std::move(job));
  if (!replaced) {
    log::warn(kNightlyChecksLogTarget,
              "failed to replace nightly insights: " + replaced.error().message());
  }
}

boost::asio::awaitable<void> refresh_user_profile(AppState state) {
  dashboard::ProfileSources sources;
  sources.now_ms = now_ms();
  sources.entries = co_await state.memory->with_store(
      [](const memory::MemoryStore& memory) { return memory.entries; });
  auto job = [&state, &sources] {
    sources.insights = rows_or_none(store::list_behavior_insights(state.store));
    sources.tools = rows_or_none(store::list_tool_usage(state.store));
    Result<dashboard::SessionSpan> span = store::session_span(state.store);
    // On a failed read the sessions keep the default that ProfileSources gives them.
    if (span) sources.sessions = *span;
    std::string text = records::user_profile_to_text(dashboard::derive_user_profile(sources));
    // A failed write keeps the earlier profile; nobody waits for this one.
    Status upserted =
        store::upsert_user_profile(state.store, records::kDefaultProfileId, text, now_ms());
    if (!upserted) {
      log::warn(kNightlyChecksLogTarget,
                "failed to upsert the user profile: " + upserted.error().message());
    }
  };
  // The job returns nothing to check, since it logs its own failed write.
  co_await run_blocking(std::move(job));
}

boost::asio::awaitable<void> run_dashboard_checks(AppState state) {
  co_await refresh_behavior_insights(state);
  co_await refresh_user_profile(state);
  broadcast_dashboard_event(state.dashboard->channel, {{"type", "refresh"}});
}

boost::asio::awaitable<void> dashboard_checks(AppState state) {
  co_await run_dashboard_checks(state);
  print_plain_line(stdout, "korvend nightly dashboard checks completed");
}

void start_dashboard_checks(const AppState& state) {
  spawn(dashboard_checks(state), "dashboard_checks");
}

}  // namespace korvend::daemon
