/*
 * Keeps the daemon's in-memory record of sessions in four collections, each behind its own async
 * lock. A method that touches several closes one lock's scope before taking the next, so no two
 * are held together, but another task may run in between and see the change half made. Tombstones
 * are only ever added here, so is_deleted stays true after forget.
 */
#include "daemon/src/sessions/queue/service.hpp"

#include <utility>

namespace korvend::daemon {

boost::asio::awaitable<void> SessionRegistry::note_known(std::string session_id) {
  auto seen = co_await known_sessions_.lock();
  seen->insert(std::move(session_id));
}

boost::asio::awaitable<void> SessionRegistry::note_loop_session(std::string session_id) {
  {
    auto seen = co_await known_sessions_.lock();
    // Copied here because the second insert below moves the id.
    seen->insert(session_id);
  }
  auto loop_sessions = co_await loop_session_ids_.lock();
  loop_sessions->insert(std::move(session_id));
}

boost::asio::awaitable<bool> SessionRegistry::is_known(std::string session_id) {
  auto seen = co_await known_sessions_.lock();
  co_return seen->contains(session_id);
}

boost::asio::awaitable<std::set<std::string>> SessionRegistry::loop_sessions() {
  auto loop_sessions = co_await loop_session_ids_.lock();
  // Returns a copy, so the caller can iterate without the lock but does not see later changes.
  co_return *loop_sessions;
}

boost::asio::awaitable<void> SessionRegistry::set_host(std::string session_id, SessionHost host) {
  auto hosts = co_await session_hosts_.lock();
  (*hosts)[std::move(session_id)] = std::move(host);
}

boost::asio::awaitable<void> SessionRegistry::remember_host(std::string session_id,
                                                            SessionHost host) {
  auto hosts = co_await session_hosts_.lock();
  // try_emplace leaves an existing entry alone, so a host read late from the row cannot overwrite
  // one given to set_host.
  hosts->try_emplace(std::move(session_id), std::move(host));
}

boost::asio::awaitable<std::optional<SessionHost>> SessionRegistry::host_of(
    std::string session_id) {
  auto hosts = co_await session_hosts_.lock();
  auto it = hosts->find(session_id);
  // No entry differs from an entry whose fields are both empty: only the first returns nothing.
  if (it == hosts->end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<void> SessionRegistry::tombstone(std::string session_id) {
  auto deleted = co_await deleted_sessions_.lock();
  deleted->insert(std::move(session_id));
}

boost::asio::awaitable<bool> SessionRegistry::is_deleted(std::string session_id) {
  auto deleted = co_await deleted_sessions_.lock();
  co_return deleted->contains(session_id);
}

// The filter runs under each lock in turn, once per entry, so an id held in three collections is
// tested three times and must get the same answer each time.
boost::asio::awaitable<void> SessionRegistry::forget(SessionFilter forget) {
  {
    auto seen = co_await known_sessions_.lock();
    std::erase_if(*seen, forget);
  }
  {
    auto loop_sessions = co_await loop_session_ids_.lock();
    std::erase_if(*loop_sessions, forget);
  }
  auto hosts = co_await session_hosts_.lock();
  std::erase_if(*hosts, [&forget](const auto& entry) { return forget(entry.first); });
}

}  // namespace korvend::daemon
