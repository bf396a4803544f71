/*
 * Wakes sleeping waiters and runs registered hooks on cancellation. One mutex covers both setting
 * the flag and changing the hook map, so a hook registered during cancel() runs either there or
 * directly in on_cancel().
 */
#include "base/src/net/cancel_token.hpp"

#include <utility>

namespace korvend::net {

void CancelToken::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first call gets past the exchange, so no hook runs twice.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  wake_.notify_all();
  // Under the lock, so a registration being dropped waits for its hook to
  // finish and the hook never touches a transfer that has already ended.
  for (auto& [id, hook] : hooks_) hook();
}

bool CancelToken::wait_for(std::chrono::nanoseconds duration) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [&] { return is_cancelled(); });
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> hook) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_cancelled()) {
      uint64_t id = next_id_++;
      hooks_.emplace(id, std::move(hook));
      return Registration(this, id);
    }
  }
  // The inner scope has released the mutex, so this hook runs unlocked and leaves nothing to
  // unregister.
  hook();
  return Registration();
}

void CancelToken::unregister(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_.erase(id);
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), id_(other.id_) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (token_ != nullptr) token_->unregister(id_);
    // Emptying the source keeps its destructor from unregistering the id now held here.
    token_ = std::exchange(other.token_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

CancelToken::Registration::~Registration() {
  if (token_ != nullptr) token_->unregister(id_);
}

}  // namespace korvend::net
