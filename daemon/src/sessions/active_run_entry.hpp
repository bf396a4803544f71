// Work that registers itself in `active_runs` under a key of its own (a
// research run "res_" + run id, a subagent run "sub_" + session id): the
// entry holds an owner token and the sending end of the work's cancel
// signal. Registering under a key already held fires the earlier holder's
// signal; the work removes its entry at the end only while the entry is
// still its own; an abort removes the entry and fires its signal.
//
// Coroutines for any task of the runtime; each holds the map's lock for one
// insert, removal or lookup. The AppState must outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "daemon/src/sessions/run_cancel.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

struct ActiveRunEntry {
  std::string key;
  std::string owner;  // the entry's run_id
  RunCancelReceiver cancel;
};

// Puts a fresh entry under `key`, replacing (and cancelling) any earlier one.
boost::asio::awaitable<ActiveRunEntry> register_active_run(const AppState& state, std::string key);

// Removes the entry when it is still the one `entry` registered.
boost::asio::awaitable<void> unregister_active_run(const AppState& state,
                                                   const ActiveRunEntry& entry);

// Removes the entry under `key` and fires its cancel signal. Mind the sense,
// the inverse of send_cancel_signal: true when the work was still
// listening; false without an entry, without a signal left in it, or when
// the work no longer listened.
boost::asio::awaitable<bool> cancel_active_run(const AppState& state, std::string key);

}  // namespace korvend::daemon
