#include "daemon/src/sessions/queue/session_queue.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <utility>

namespace korvend::daemon {

namespace {

// Takes the session's place in the queue back when the wait for its turn
// ends without a turn (the waiting task was cancelled or destroyed).
class Joined {
 public:
  Joined(std::function<void()> leave) : leave_(std::move(leave)) {}
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  ~Joined() {
    if (leave_) leave_();
  }
  void keep() { leave_ = nullptr; }

 private:
  std::function<void()> leave_;
};

}  // namespace

SessionQueue::Turn::Turn(SessionQueue* queue, std::string session_id, std::shared_ptr<Lane> lane,
                         AsyncMutex::Guard guard)
    : queue_(queue),
      session_id_(std::move(session_id)),
      lane_(std::move(lane)),
      guard_(std::move(guard)) {}

SessionQueue::Turn& SessionQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = other.queue_;
    session_id_ = std::move(other.session_id_);
    lane_ = std::move(other.lane_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

void SessionQueue::Turn::release() {
  if (!lane_) return;
  guard_.unlock();
  lane_.reset();
  queue_->leave(session_id_);
}

std::shared_ptr<SessionQueue::Lane> SessionQueue::join(const std::string& session_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Lane>& lane = lanes_[session_id];
  if (!lane) lane = std::make_shared<Lane>();
  ++lane->users;
  return lane;
}

void SessionQueue::leave(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(session_id);
  if (it == lanes_.end()) return;
  if (--it->second->users == 0) lanes_.erase(it);
}

boost::asio::awaitable<SessionQueue::Turn> SessionQueue::enter(std::string session_id) {
  std::shared_ptr<Lane> lane = join(session_id);
  Joined joined([this, &session_id] { leave(session_id); });
  AsyncMutex::Guard guard = co_await lane->mutex.lock();
  joined.keep();
  co_return Turn(this, std::move(session_id), std::move(lane), std::move(guard));
}

std::size_t SessionQueue::queued(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(session_id);
  return it == lanes_.end() ? 0 : it->second->users;
}

void SessionQueue::owe_close(const std::string& session_id, OwedClose owed) {
  std::lock_guard lock(mu_);
  OwedClose& entry = owed_closes_[session_id];
  entry.end = std::move(owed.end);
  entry.records.insert(entry.records.end(), std::make_move_iterator(owed.records.begin()),
                       std::make_move_iterator(owed.records.end()));
}

std::optional<OwedClose> SessionQueue::owed_close(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = owed_closes_.find(session_id);
  if (it == owed_closes_.end()) return std::nullopt;
  return it->second;
}

void SessionQueue::drop_owed_close(const std::string& session_id) {
  std::lock_guard lock(mu_);
  owed_closes_.erase(session_id);
}

boost::asio::awaitable<Status> SessionQueue::store_owed_close(const AppState& state,
                                                              const std::string& session_id) const {
  if (!store_owed_close_) {
    std::fprintf(stderr, "korvend: a session's close is owed and its queue has no writer\n");
    std::abort();
  }
  co_return co_await store_owed_close_(state, session_id);
}

}  // namespace korvend::daemon
