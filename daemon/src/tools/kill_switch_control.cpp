#include "daemon/src/tools/kill_switch_control.hpp"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/log.hpp"
#include "core/src/llm/request_gate.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/outbox.hpp"
#include "daemon/src/tools/service.hpp"

namespace korvend::daemon {

namespace {

constexpr char kKillSwitchControlLogTarget[] = "korvend_daemon::state";

// Stores the change's chain entry and, in the same commit, the file it owes
// (an outbox row of kind kKillSwitchFileEffect holding the state): the id of
// that row, or the store's refusal.
Result<std::int64_t> commit_change(store::OpenStore& open, const KillSwitchState& changed,
                                   const nlohmann::json& payload) {
  Result<store::Transaction> tx = store::Transaction::begin(open.conn);
  if (!tx) return fail(tx.error());
  if (Status chained = append_audit_chain_or_log(open, "kill_switch", payload); !chained) {
    return fail(chained.error());
  }
  if (Status owed =
          store::owe_effect(open.conn, kKillSwitchFileEffect, json::to_value(changed), now_ms());
      !owed) {
    return fail(owed.error());
  }
  std::int64_t id = open.conn.last_insert_rowid();
  if (Status committed = tx->commit(); !committed) return fail(committed.error());
  return id;
}

// Drops the owed files of kind kKillSwitchFileEffect up to the row `upto`:
// the file now holds that change or a later one.
Status drop_owed_files(const store::Store& store, std::int64_t upto) {
  return store::with_connection(store, [upto](store::Connection& conn) -> Status {
    Result<std::vector<store::OwedEffect>> owed = store::list_owed_effects(conn);
    if (!owed) return fail(owed.error());
    for (const store::OwedEffect& effect : *owed) {
      if (effect.kind != kKillSwitchFileEffect || effect.id > upto) continue;
      if (Status dropped = store::drop_owed_effect(conn, effect.id); !dropped) return dropped;
    }
    return {};
  });
}

// Changes the state under the write lock (`change` is a coroutine, awaited
// while the lock is held), then, in the order of the changes: one commit of
// the change's chain entry (`payload()`, read after the change) with the
// file it owes, the file, and the drop of what was owed. The commit is the
// truth: a stop after it leaves the file owed, and start-up writes it
// (carry_out_owed_kill_switch); a stop before it leaves nothing of the
// change. A commit the store refuses does not stop the file: the switch
// must hold across a restart whatever the store takes; the change says its
// entry is missing.
template <class Change, class Payload>
boost::asio::awaitable<KillSwitchChange> change_and_persist(const AppState& state, Change change,
                                                            Payload payload) {
  KillSwitch& ks = *state.kill_switch;
  std::optional<AsyncMutex::Guard> persist;
  KillSwitchState copy;
  {
    AsyncRwLock::WriteGuard write = co_await ks.lock.write();
    co_await change(ks.state);
    copy = ks.state;
    persist.emplace(co_await ks.persist_lock.lock());
  }
  struct Persisted {
    Status committed;
    Status written;
  };
  std::filesystem::path data_dir = state.config->data_dir;
  auto job = [&state, data_dir, copy, entry = payload()] {
    Result<std::int64_t> owed = store::with_open_store(
        state.store, [&](store::OpenStore& open) { return commit_change(open, copy, entry); });
    // Committed, the file not written yet.
    crash_point("kill_switch.committed");
    Persisted out{owed ? Status() : fail(owed.error()), persist_kill_switch(data_dir, copy)};
    if (owed && out.written) {
      // Written, its row not dropped yet: start-up writes the file again.
      crash_point("kill_switch.file_written");
      Status dropped = drop_owed_files(state.store, *owed);
      if (!dropped) {
        log::warn(kKillSwitchControlLogTarget, "owed kill_switch.json not cleared",
                  {{"error", dropped.error().message()}});
      }
    }
    return out;
  };
  Persisted persisted = co_await run_blocking(std::move(job));
  persist.reset();
  KillSwitchChange changed{copy, std::move(persisted.written), 0};
  if (!persisted.committed) {
    changed.missing_record = missing_record(kKillSwitchAuditEntry, persisted.committed.error());
  }
  co_return changed;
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
  auto payload = [&cancelled_active] {
    return nlohmann::json{{"armed", true}, {"cancelled_active", cancelled_active}};
  };
  KillSwitchChange changed = co_await change_and_persist(state, arm, payload);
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
  auto payload = [] { return nlohmann::json{{"armed", false}}; };
  co_return co_await change_and_persist(state, disarm, payload);
}

Status carry_out_owed_kill_switch(const AppState& state) {
  Result<std::vector<store::OwedEffect>> owed =
      store::with_connection(state.store, store::list_owed_effects);
  if (!owed) return fail(owed.error());
  const store::OwedEffect* last = nullptr;
  for (const store::OwedEffect& effect : *owed) {
    if (effect.kind == kKillSwitchFileEffect) last = &effect;
  }
  if (last == nullptr) return {};
  // Each row holds the whole state of its change: the last one is what the
  // file must hold. A row no daemon writes leaves the file as it is.
  json::ReadResult<KillSwitchState> owed_state = json::from_value<KillSwitchState>(last->payload);
  if (owed_state) {
    // The committed change holds in this process whether or not its file
    // can be written now: a switch the chain says is armed never lets a
    // request through because the disk refused the file.
    state.kill_switch->state = *owed_state;
    if (const std::shared_ptr<const llm::RequestGate>& gate = state.models->gate) {
      if (owed_state->armed) {
        gate->close(kill_switch_engaged_text(owed_state->reason));
      } else {
        gate->open();
      }
    }
    if (Status written = persist_kill_switch(state.config->data_dir, *owed_state); !written) {
      return written;
    }
  }
  return drop_owed_files(state.store, last->id);
}

}  // namespace korvend::daemon
