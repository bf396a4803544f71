// A one-shot channel: one sender hands at most one value to one receiver.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   bool listened = std::move(tx).send(reply);   // false: the receiver is gone
//   std::optional<Reply> got = co_await rx.recv();  // nothing: the sender was dropped
//
// The channel completes once: when a value is sent, or when the sender is
// destroyed without sending (the receiver then sees the channel closed).
// send() tells whether the receiving end still existed; when it did not, the
// value is dropped.
//
// The receiver races work against the channel the way
// CancelSignal::until_cancelled races it against a signal:
//
//   std::optional<Answer> answer = co_await rx.until_received(call_model(request));
//   if (!answer) ...  // the channel completed first: a value came, or the sender went
//
// The task's result when it ends first; nothing when the channel completes
// first, in which case the task is cancelled through Asio's cancellation and
// has ended when the call returns. A value that arrived stays for recv().
// The task runs on the caller's executor, which must be a strand when it has
// several threads (every task of Runtime::spawn runs on a worker's
// single-threaded io_context).
//
// Thread-safety: the two ends may be used and destroyed on different
// threads. Each end is used by one task at a time; a moved-from end may only
// be destroyed or assigned to. A task waiting on the receiver keeps the
// channel alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/src/async/race.hpp"
#include "base/src/async/wait_queue.hpp"

namespace korvend {

namespace async_internal {

struct OneShotCore {
  std::mutex mu;
  bool complete = false;       // a value was sent or the sender is gone
  bool receiver_gone = false;  // the receiving end was destroyed
  WaitQueue waiters;
};

// Returns once the channel has completed (at once when it has).
boost::asio::awaitable<void> oneshot_completed(std::shared_ptr<OneShotCore> core);

template <class T>
struct OneShotState : OneShotCore {
  std::optional<T> value;  // guarded by mu
};

}  // namespace async_internal

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Hands the value over. True when the receiving end still existed (it gets
  // the value), false when it was gone (the value is dropped). Consumes the
  // sender.
  bool send(T value) && {
    std::shared_ptr<async_internal::OneShotState<T>> state = std::move(state_);
    std::lock_guard lock(state->mu);
    state->complete = true;
    if (state->receiver_gone) {
      state->waiters.wake_all();
      return false;
    }
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<async_internal::OneShotState<T>> state)
      : state_(std::move(state)) {}

  // Completes the channel as closed unless the value was sent.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->complete = true;
    state_->waiters.wake_all();
    state_.reset();
  }

  std::shared_ptr<async_internal::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { leave(); }

  // True once a value was sent or the sender is gone.
  bool is_complete() const {
    std::lock_guard lock(state_->mu);
    return state_->complete;
  }

  // The value once the channel completes; nothing when the sender was
  // dropped without sending (or the value was taken by an earlier recv()).
  // Cancellable: a cancelled wait leaves a value in place for the next call.
  boost::asio::awaitable<std::optional<T>> recv() { return take_when_complete(state_); }

  // Runs `task` unless the channel completes first; see above.
  template <class U>
  boost::asio::awaitable<std::optional<U>> until_received(boost::asio::awaitable<U> task) {
    return async_internal::value_before_stop(std::move(task), completed());
  }
  // The same for a task without result: true when the task ended first.
  boost::asio::awaitable<bool> until_received(boost::asio::awaitable<void> task) {
    return async_internal::task_before_stop(std::move(task), completed());
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<async_internal::OneShotState<T>> state)
      : state_(std::move(state)) {}

  boost::asio::awaitable<void> completed() const {
    return async_internal::oneshot_completed(state_);
  }

  static boost::asio::awaitable<std::optional<T>> take_when_complete(
      std::shared_ptr<async_internal::OneShotState<T>> state) {
    co_await async_internal::oneshot_completed(state);
    std::lock_guard lock(state->mu);
    co_return std::exchange(state->value, std::nullopt);
  }

  // Marks the receiving end gone; a value already sent is dropped outside
  // the lock.
  void leave() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      dropped = std::exchange(state_->value, std::nullopt);
    }
    state_.reset();
  }

  std::shared_ptr<async_internal::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<async_internal::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace korvend
