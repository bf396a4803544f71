#include "daemon/src/routes/kill_switch.hpp"

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "daemon/src/audit.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

constexpr char kTarget[] = "korvend_daemon::state";

nlohmann::json state_value(const KillSwitchState& s) {
  return {{"armed", s.armed},
          {"armed_at_ms", s.armed_at_ms ? nlohmann::json(*s.armed_at_ms) : nlohmann::json()},
          {"reason", s.reason ? nlohmann::json(*s.reason) : nlohmann::json()}};
}

// Changes the state under the write lock and writes the file in the order
// of the changes; returns the state as changed and whether it was written.
template <class Change>
boost::asio::awaitable<std::pair<KillSwitchState, Status>> change_and_persist(const AppState& state,
                                                                              Change change) {
  KillSwitch& ks = *state.kill_switch;
  std::optional<AsyncMutex::Guard> persist;
  KillSwitchState copy;
  {
    AsyncRwLock::WriteGuard write = co_await ks.lock.write();
    change(ks.state);
    copy = ks.state;
    persist.emplace(co_await ks.persist_lock.lock());
  }
  std::filesystem::path data_dir = state.data_dir;
  auto job = [data_dir, copy] { return persist_kill_switch(data_dir, copy); };
  Status written = co_await run_blocking(std::move(job));
  persist.reset();
  co_return std::make_pair(copy, written);
}

boost::asio::awaitable<void> audit(const AppState& state, nlohmann::json payload) {
  store::Store store = state.store;
  auto job = [store, payload = std::move(payload)] {
    (void)append_audit_chain(store, "kill_switch", payload);
  };
  co_await run_blocking(std::move(job));
}

}  // namespace

boost::asio::awaitable<http::Response> get_kill_switch(const AppState& state, http::Request&,
                                                       const http::Captures&) {
  KillSwitchState copy;
  {
    AsyncRwLock::ReadGuard read = co_await state.kill_switch->lock.read();
    copy = state.kill_switch->state;
  }
  co_return json_ok({{"ok", true}, {"state", state_value(copy)}});
}

boost::asio::awaitable<http::Response> post_kill_switch(const AppState& state,
                                                        http::Request& request,
                                                        const http::Captures&) {
  // No content type means no body; otherwise it must be the arm body.
  std::optional<std::string> reason;
  if (request.header("content-type")) {
    http::Extracted<ArmKillSwitchBody> body = http::typed_body<ArmKillSwitchBody>(request);
    if (!body) co_return std::move(body.error());
    reason = std::move(body->reason);
  }
  int64_t now = now_ms();
  auto arm = [now, reason](KillSwitchState& s) {
    s.armed = true;
    s.armed_at_ms = now;
    s.reason = reason;
  };
  auto changed = co_await change_and_persist(state, arm);
  Status written = changed.second;
  if (!written) {
    log::warn(kTarget, "kill_switch persist failed (state still armed in memory): " +
                           written.error().message());
  }

  uint64_t cancelled = 0;
  {
    auto runs = co_await state.active_runs->lock();
    for (auto& [key, run] : *runs) {
      if (!run.cancel) continue;
      CancelSignal signal = std::move(*run.cancel);
      run.cancel.reset();
      signal.cancel();
      ++cancelled;
    }
  }
  nlohmann::json payload = {{"armed", true}, {"cancelled_active", cancelled}};
  co_await audit(state, std::move(payload));
  co_return json_ok({{"ok", true}, {"armed", true}, {"cancelled_active", cancelled}});
}

boost::asio::awaitable<http::Response> delete_kill_switch(const AppState& state, http::Request&,
                                                          const http::Captures&) {
  auto disarm = [](KillSwitchState& s) {
    s.armed = false;
    s.reason.reset();
  };
  auto changed = co_await change_and_persist(state, disarm);
  Status written = changed.second;
  if (!written) log::warn(kTarget, "kill_switch persist failed: " + written.error().message());
  nlohmann::json payload = {{"armed", false}};
  co_await audit(state, std::move(payload));
  co_return json_ok({{"ok", true}, {"armed", false}});
}

}  // namespace korvend::daemon
