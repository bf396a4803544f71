// Arming, disarming and reading the kill switch: the state changes under its
// lock, together with the gate of the daemon's model requests
// (ModelServices::gate), arming cancels the signals of the active runs, and
// each change, in the order of the changes, commits its audit chain entry
// together with the `kill_switch.json` it owes (an outbox row), then writes
// that file and drops the row. A stop at any point leaves the file and the
// chain agreeing once start-up has carried out what is owed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/tools/kill_switch.hpp"

namespace korvend::daemon {

struct AppState;

// A copy of the current state, read under the lock.
boost::asio::awaitable<KillSwitchState> read_kill_switch(const AppState& state);

// Whether the switch is armed, read under the lock.
boost::asio::awaitable<bool> kill_switch_armed(const AppState& state);

// What ends a run started while the switch is armed, naming it and its
// reason ("kill switch engaged: <reason>", or "kill switch engaged" without
// one); nothing when it is not armed.
boost::asio::awaitable<std::optional<std::string>> kill_switch_engaged(const AppState& state);

struct KillSwitchChange {
  KillSwitchState state;               // as changed
  Status persisted;                    // whether kill_switch.json was written
  std::uint64_t cancelled_active = 0;  // runs that were listening when arming fired their signal
  // Model requests the arming cut whose transfers had not stopped when its
  // wait for them ran out.
  std::uint64_t model_requests_not_stopped = 0;
  // The change's audit entry could not be stored: missing_record() of
  // kKillSwitchAuditEntry. The change holds all the same.
  std::optional<std::string> missing_record{};
};

// How long arming waits for the model requests it cut to stop.
inline constexpr std::chrono::seconds kModelRequestsDrainLimit{2};

// Arms the switch (armed at `now_ms`, with the reason) in one step that
// takes each active run's cancel signal out and fires it (counting the runs
// that still listened) and then closes the model gate with the engaged
// text; commits the chain entry, writes the file, waits (at most `drain_limit`) until the model
// requests the closing cut have stopped, counting those that have not, and
// appends {"armed":true,"cancelled_active":N} to the audit chain (before the
// wait, with the file it owes, then the file). From the closing on, no model
// request leaves, and none in flight is answered.
boost::asio::awaitable<KillSwitchChange> arm_kill_switch(
    const AppState& state, std::optional<std::string> reason, std::int64_t now_ms,
    std::chrono::steady_clock::duration drain_limit = kModelRequestsDrainLimit);

// Disarms the switch (the reason is cleared, the time kept) and opens the
// model gate, commits {"armed":false} to the audit chain and writes the
// file.
boost::asio::awaitable<KillSwitchChange> disarm_kill_switch(const AppState& state);

// At start-up, before anything is served or settled: writes the last
// `kill_switch.json` a stop left owed (a change committed with its chain
// entry whose file was not written, or whose owed row was not dropped),
// makes it the state in memory and the model gate's, and drops the owed
// rows. Returns the first failure; the rows it could not carry out stay
// owed. Blocking; nothing else may use the state yet.
Status carry_out_owed_kill_switch(const AppState& state);

}  // namespace korvend::daemon
