/*
 * Keeps at most one entry per key in the shared active_runs map, each pairing a fresh owner id
 * with a cancel sender. The caller gets the same id and the receiver, and hands the id back to
 * unregister. Each function does its lookup and change under one hold of the map's lock.
 */
#include "daemon/src/sessions/active_run_entry.hpp"

#include <optional>
#include <utility>

#include "base/src/async/oneshot.hpp"
#include "base/src/ids.hpp"
#include "daemon/src/sessions/service.hpp"

namespace korvend::daemon {

boost::asio::awaitable<ActiveRunEntry> register_active_run(const AppState& state, std::string key) {
  std::string owner = uuid_v4();
  auto [sender, receiver] = make_oneshot<RunCancel>();
  {
    auto runs = co_await state.sessions->active_runs.lock();
    // A new key gets a default entry here, which the assignment below fills.
    ActiveRun& entry = (*runs)[key];
    // Taken out before the entry is overwritten, which would otherwise destroy the sender without
    // sending.
    std::optional<RunCancelSender> earlier = std::exchange(entry.cancel, std::nullopt);
    entry = ActiveRun{owner, std::move(sender)};
    // The work registered earlier under this key is cancelled.
    if (earlier) (void)send_cancel_signal(std::move(*earlier));
  }
  co_return ActiveRunEntry{std::move(key), std::move(owner), std::move(receiver)};
}

boost::asio::awaitable<void> unregister_active_run(const AppState& state,
                                                   const ActiveRunEntry& entry) {
  auto runs = co_await state.sessions->active_runs.lock();
  // A newer holder of the key keeps its entry.
  if (auto it = runs->find(entry.key); it != runs->end() && it->second.run_id == entry.owner) {
    runs->erase(it);
  }
}

boost::asio::awaitable<bool> cancel_active_run(const AppState& state, std::string key) {
  auto runs = co_await state.sessions->active_runs.lock();
  auto it = runs->find(key);
  if (it == runs->end()) co_return false;
  // Moved out first, since the erase destroys the entry.
  std::optional<RunCancelSender> sender = std::move(it->second.cancel);
  runs->erase(it);
  if (!sender) co_return false;
  co_return !send_cancel_signal(std::move(*sender));
}

}  // namespace korvend::daemon
