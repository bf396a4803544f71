/*
 * Tracks running work in a map and gives each registrant a ticket with the receiving end of a
 * cancel channel, whose sending end stays in the entry. The ticket's key and run id are what
 * release needs later. A sender can be taken out once, so among competing cancels the first to
 * empty the optional fires it and the others find nothing.
 */
#include "daemon/src/runs/service.hpp"

#include <utility>

#include "base/src/async/oneshot.hpp"
#include "base/src/ids.hpp"

namespace korvend::daemon {

boost::asio::awaitable<std::variant<RunTicket, RunBusy>> RunRegistry::try_register(RunKey key) {
  std::string run_id = uuid_v4();
  auto [sender, receiver] = make_oneshot<RunCancel>();
  {
    auto entries = co_await entries_.lock();
    // Lookup and insert share one hold of the lock, so two callers cannot both find the key free.
    // On busy, the new id and channel are simply discarded.
    if (auto it = entries->find(key); it != entries->end()) co_return RunBusy{it->second.run_id};
    entries->emplace(key, Entry{run_id, std::move(sender), CancelSignal()});
  }
  co_return RunTicket{std::move(key), std::move(run_id), std::move(receiver)};
}

boost::asio::awaitable<RunTicket> RunRegistry::register_replacing(RunKey key) {
  std::string run_id = uuid_v4();
  auto [sender, receiver] = make_oneshot<RunCancel>();
  std::optional<Entry> earlier;
  {
    auto entries = co_await entries_.lock();
    Entry fresh{run_id, std::move(sender), CancelSignal()};
    if (auto it = entries->find(key); it != entries->end()) {
      // Swapped in place, so the key is never seen free in between. If run A is replaced by run B,
      // A's later release compares its id with B's and leaves the entry alone.
      earlier = std::exchange(it->second, std::move(fresh));
    } else {
      entries->emplace(key, std::move(fresh));
    }
  }
  // The work registered earlier under this key is cancelled.
  if (earlier) {
    // The sender may already have been taken by a cancel; the completion flag fires either way. It
    // tells that the entry was displaced, not that the earlier work has ended.
    if (earlier->cancel) (void)send_cancel_signal(std::move(*earlier->cancel));
    earlier->finished.cancel();
  }
  co_return RunTicket{std::move(key), std::move(run_id), std::move(receiver)};
}

boost::asio::awaitable<void> RunRegistry::release(RunKey key, std::string run_id) {
  std::optional<Entry> freed;
  {
    auto entries = co_await entries_.lock();
    auto it = entries->find(key);
    // Another run's entry (or none) is not ours to free, nor its flag.
    if (it == entries->end() || it->second.run_id != run_id) co_return;
    freed = std::move(it->second);
    entries->erase(it);
  }
  freed->cancel.reset();
  // Fired after the erase, so that whoever it wakes does not find this run's entry under the key.
  freed->finished.cancel();
}

boost::asio::awaitable<bool> RunRegistry::cancel(RunKey key) {
  std::optional<RunCancelSender> sender;
  {
    auto entries = co_await entries_.lock();
    auto it = entries->find(key);
    if (it == entries->end()) co_return false;
    // Exchange rather than a plain move: a moved-from optional still holds a value, and the entry
    // would go on looking cancellable.
    sender = std::exchange(it->second.cancel, std::nullopt);
  }
  if (!sender) co_return false;
  // Negated because send_cancel_signal returns true when nobody listened: a delivered signal gives
  // false there and true here.
  co_return !send_cancel_signal(std::move(*sender));
}

boost::asio::awaitable<std::optional<RunCancelSender>> RunRegistry::take_cancel(
    RunKey key, std::string run_id) {
  auto entries = co_await entries_.lock();
  auto it = entries->find(key);
  if (it == entries->end() || it->second.run_id != run_id) co_return std::nullopt;
  // The caller must keep the sender for as long as the work should run, as dropping it stops the
  // work too.
  co_return std::exchange(it->second.cancel, std::nullopt);
}

boost::asio::awaitable<bool> RunRegistry::remove_and_cancel(RunKey key) {
  std::optional<Entry> removed;
  {
    auto entries = co_await entries_.lock();
    auto it = entries->find(key);
    if (it == entries->end()) co_return false;
    removed = std::move(it->second);
    entries->erase(it);
  }
  bool listened = removed->cancel && !send_cancel_signal(std::move(*removed->cancel));
  removed->finished.cancel();
  co_return listened;
}

boost::asio::awaitable<std::uint64_t> RunRegistry::cancel_all() {
  std::vector<RunCancelSender> senders;
  {
    auto entries = co_await entries_.lock();
    for (auto& [key, entry] : *entries) {
      if (!entry.cancel) continue;
      senders.push_back(std::move(*entry.cancel));
      // Moving the sender out leaves the optional engaged; without the reset a second call would
      // collect a spent sender.
      entry.cancel.reset();
    }
  }
  std::uint64_t listened = 0;
  // Counts only the runs that still listened.
  for (RunCancelSender& sender : senders) {
    // With three senders of which one has lost its receiver, this counts two.
    if (!send_cancel_signal(std::move(sender))) ++listened;
  }
  co_return listened;
}

boost::asio::awaitable<std::optional<CancelSignal>> RunRegistry::completion(RunKey key) {
  auto entries = co_await entries_.lock();
  auto it = entries->find(key);
  if (it == entries->end()) co_return std::nullopt;
  // A copy, so the caller can hold it after the entry is erased.
  co_return it->second.finished;
}

boost::asio::awaitable<bool> RunRegistry::is_active(RunKey key) {
  auto entries = co_await entries_.lock();
  // A run that was sent a cancel still counts until its entry is removed.
  co_return entries->contains(key);
}

boost::asio::awaitable<std::optional<std::string>> RunRegistry::holder(RunKey key) {
  auto entries = co_await entries_.lock();
  auto it = entries->find(key);
  if (it == entries->end()) co_return std::nullopt;
  co_return it->second.run_id;
}

boost::asio::awaitable<std::vector<std::string>> RunRegistry::active_ids(RunKind kind) {
  std::vector<std::string> ids;
  auto entries = co_await entries_.lock();
  for (const auto& [key, entry] : *entries) {
    // Keys sort by kind and then id, so the ids come out in order without a sort.
    if (key.kind == kind) ids.push_back(key.id);
  }
  co_return ids;
}

boost::asio::awaitable<std::vector<ActiveRunInfo>> RunRegistry::list() {
  std::vector<ActiveRunInfo> out;
  auto entries = co_await entries_.lock();
  out.reserve(entries->size());
  for (const auto& [key, entry] : *entries) {
    out.push_back(ActiveRunInfo{key, entry.run_id, entry.cancel.has_value()});
  }
  co_return out;
}

}  // namespace korvend::daemon
