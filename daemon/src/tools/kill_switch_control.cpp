#include "daemon/src/tools/kill_switch_control.hpp"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/log.hpp"
#include "core/src/llm/request_gate.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/tools/service.hpp"

namespace korvend::daemon {

namespace {

constexpr char kKillSwitchControlLogTarget[] = "korvend_daemon::state";

// Changes the state under the write lock (`change` is a coroutine, awaited
// while the lock is held) and writes the file in the order of the changes;
// returns the state as changed and whether it was written.
template <class Change>
boost::asio::awaitable<KillSwitchChange> change_and_persist(const AppState& state, Change change) {
  KillSwitch& ks = *state.kill_switch;
  std::optional<AsyncMutex::Guard> persist;
  KillSwitchState copy;
  {
    AsyncRwLock::WriteGuard write = co_await ks.lock.write();
    co_await change(ks.state);
    copy = ks.state;
    persist.emplace(co_await ks.persist_lock.lock());
  }
  std::filesystem::path data_dir = state.config->data_dir;
  auto job = [data_dir, copy] { return persist_kill_switch(data_dir, copy); };
  Status written = co_await run_blocking(std::move(job));
  persist.reset();
  co_return KillSwitchChange{copy, std::move(written), 0};
}

// A failed append does not undo the change (the switch must take effect
// whatever the disk holds); it is logged and noted in the change.
boost::asio::awaitable<void> audit(const AppState& state, nlohmann::json payload,
                                   KillSwitchChange& changed) {
  Status audited =
      co_await append_audit_chain_off_thread(state.store, "kill_switch", std::move(payload));
  if (!audited) changed.missing_record = missing_record(kKillSwitchAuditEntry, audited.error());
}

}  // namespace

boost::asio::awaitable<KillSwitchState> read_kill_switch(const AppState& state) {
  AsyncRwLock::ReadGuard read = co_await state.kill_switch->lock.read();
  co_return state.kill_switch->state;
}

boost::asio::awaitable<bool> kill_switch_armed(const AppState& state) {
  AsyncRwLock::ReadGuard read = co_await state.kill_switch->lock.read();
  co_return state.kill_switch->state.armed;
}

boost::asio::awaitable<std::optional<std::string>> kill_switch_engaged(const AppState& state) {
  KillSwitchState now = co_await read_kill_switch(state);
  if (!now.armed) co_return std::nullopt;
  co_return kill_switch_engaged_text(now.reason);
}

boost::asio::awaitable<KillSwitchChange> arm_kill_switch(
    const AppState& state, std::optional<std::string> reason, std::int64_t now_ms,
    std::chrono::steady_clock::duration drain_limit) {
  const std::shared_ptr<const llm::RequestGate>& gate = state.models->gate;
  // The gate closes with the state, under the write lock: a model request
  // checked after this change finds the gate closed, and one that entered
  // before it is cut. The runs' cancels go out just before the closing, so
  // that a run whose request the gate keeps back or cuts already has its
  // cancel on its way and ends as a cancelled run, not as one whose model
  // failed.
  std::uint64_t cancelled_active = 0;
  auto arm = [now_ms, &reason, &gate, &state,
              &cancelled_active](KillSwitchState& s) -> boost::asio::awaitable<void> {
    s.armed = true;
    s.armed_at_ms = now_ms;
    s.reason = reason;
    cancelled_active = co_await state.runs->cancel_all();
    if (gate) gate->close(kill_switch_engaged_text(s.reason));
  };
  KillSwitchChange changed = co_await change_and_persist(state, arm);
  changed.cancelled_active = cancelled_active;
  // Answered once the cut requests are off the wire, so that none of them
  // reaches the model after the answer. Their transfers stop on their own
  // threads' next turn; the bound only keeps a stuck one from holding the
  // answer back, and the answer counts those still going.
  if (gate) changed.model_requests_not_stopped = co_await gate->held_after(drain_limit);
  if (changed.model_requests_not_stopped > 0) {
    log::warn(kKillSwitchControlLogTarget,
              "model requests cut by the kill switch did not end before its answer",
              {{"model_requests_not_stopped", changed.model_requests_not_stopped}});
  }
  nlohmann::json payload = {{"armed", true}, {"cancelled_active", changed.cancelled_active}};
  co_await audit(state, std::move(payload), changed);
  co_return changed;
}

boost::asio::awaitable<KillSwitchChange> disarm_kill_switch(const AppState& state) {
  const std::shared_ptr<const llm::RequestGate>& gate = state.models->gate;
  auto disarm = [&gate](KillSwitchState& s) -> boost::asio::awaitable<void> {
    s.armed = false;
    s.reason.reset();
    if (gate) gate->open();
    co_return;
  };
  KillSwitchChange changed = co_await change_and_persist(state, disarm);
  nlohmann::json payload = {{"armed", false}};
  co_await audit(state, std::move(payload), changed);
  co_return changed;
}

}  // namespace korvend::daemon
