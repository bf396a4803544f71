// The session subsystem's shared registries.
//
// SessionRegistry: which sessions exist for the running daemon, which of them
// loop triggers ran or were deleted, and their hosts.
//
// Thread-safety: SessionRegistry's methods may be called from any runtime
// thread; its sets and map are async-locked, each taken alone by a method
// and never across a store call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::daemon {

// What the session subsystem remembers of a session's host.
struct SessionHost {
  std::optional<std::string> host_id;
  std::optional<std::string> client_label;
};

// The sessions this process knows of: seen, run by loop triggers, deleted,
// and the host of each. The runs in them are in the RunRegistry
// (runs/service.hpp).
class SessionRegistry {
 public:
  using SessionFilter = std::function<bool(const std::string& session_id)>;

  // Notes a session this process has seen: created, posted to or run by an
  // eval scenario.
  boost::asio::awaitable<void> note_known(std::string session_id);
  // Notes a session a loop trigger runs: seen, and kept (with its pending
  // actions) when all sessions are deleted.
  boost::asio::awaitable<void> note_loop_session(std::string session_id);
  boost::asio::awaitable<bool> is_known(std::string session_id);
  // The sessions loop triggers ran and no delete forgot.
  boost::asio::awaitable<std::set<std::string>> loop_sessions();

  // Sets the session's host (at creation).
  boost::asio::awaitable<void> set_host(std::string session_id, SessionHost host);
  // Remembers the host read from the session's row, unless one is set.
  boost::asio::awaitable<void> remember_host(std::string session_id, SessionHost host);
  boost::asio::awaitable<std::optional<SessionHost>> host_of(std::string session_id);

  // Marks the session deleted: messages to it are refused until the daemon
  // stops.
  boost::asio::awaitable<void> tombstone(std::string session_id);
  boost::asio::awaitable<bool> is_deleted(std::string session_id);

  // Forgets the sessions `forget` names: seen, loop-trigger sessions and
  // host bindings (tombstones stay).
  boost::asio::awaitable<void> forget(SessionFilter forget);

 private:
  AsyncLocked<std::set<std::string>> known_sessions_;
  AsyncLocked<std::set<std::string>> loop_session_ids_;
  AsyncLocked<std::set<std::string>> deleted_sessions_;
  // Session id -> its host and client label: set at creation, else filled
  // from the sessions row on first need.
  AsyncLocked<std::map<std::string, SessionHost>> session_hosts_;
};

}  // namespace korvend::daemon
