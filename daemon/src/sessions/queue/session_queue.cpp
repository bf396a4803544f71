/*
 * Grants one turn at a time per session through a map of lanes, each a lock with a count of its
 * users. enter joins the lane before it waits on the lock, and Turn::release unlocks before it
 * leaves. Holders and waiters both count, so a lane stays in the map until the last of them is
 * gone.
 */
#include "daemon/src/sessions/queue/session_queue.hpp"

#include <functional>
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
  // A null lane marks a turn that is empty, moved from or already released, so a second release
  // does nothing.
  if (!lane_) return;
  guard_.unlock();
  lane_.reset();
  queue_->leave(session_id_);
}

std::shared_ptr<SessionQueue::Lane> SessionQueue::join(const std::string& session_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Lane>& lane = lanes_[session_id];
  if (!lane) lane = std::make_shared<Lane>();
  // Counted under the same lock as the lookup: otherwise leave could erase the lane in between,
  // and a newcomer would get a second lane and run beside this step.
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
  // The Turn built next takes over the duty to leave; without this the place would be given back
  // twice.
  joined.keep();
  co_return Turn(this, std::move(session_id), std::move(lane), std::move(guard));
}

std::size_t SessionQueue::queued(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(session_id);
  return it == lanes_.end() ? 0 : it->second->users;
}

}  // namespace korvend::daemon
