// UnboundedQueue<T>: a multi-producer, single-consumer queue without a bound.
//
//   auto [tx, rx] = UnboundedQueue<Event>::create();
//   tx.send(event);                        // never waits
//   while (auto event = co_await rx.recv()) { ... }   // nothing: closed
//
// Senders are cheap to copy; the queue closes when the last one is
// destroyed, and recv() returns nothing once it is closed and drained. When
// the Receiver is destroyed, queued values are dropped and later sends return
// false, so producers can see that nobody listens any more.
//
// Thread-safety: all members may be called from any thread. The Receiver may
// be destroyed while a recv() on it is suspended on another thread: that
// recv() returns nothing. A suspended recv() is cancellable (it can lose a
// `||` race) without losing a value: the value stays queued for the next
// recv().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/src/async/wait_queue.hpp"

namespace korvend {

template <class T>
class UnboundedQueue {
  struct Shared {
    std::mutex mu;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    async_internal::WaitQueue waiters;
  };

 public:
  class Sender {
   public:
    // Sends nothing: send() returns false.
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) {
      if (!shared_) return;
      std::lock_guard lock(shared_->mu);
      ++shared_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~Sender() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mu);
      if (--shared_->senders == 0) shared_->waiters.wake_all();
    }

    // Queues `value`; false (and the value dropped) when the receiver is gone.
    bool send(T value) const {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mu);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(value));
      shared_->waiters.wake_one();
      return true;
    }

    // True once the receiver is gone.
    bool is_closed() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mu);
      return !shared_->receiver_alive;
    }

   private:
    friend class UnboundedQueue;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    // Receives nothing: recv() returns nothing at once.
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The next value; nothing once every sender is gone and the queue is
    // empty. Does not refer to this Receiver once called.
    boost::asio::awaitable<std::optional<T>> recv() const { return recv_on(shared_); }

    // The next value if one is queued, without waiting.
    std::optional<T> try_recv() const {
      if (!shared_) return std::nullopt;
      std::lock_guard lock(shared_->mu);
      return pop(*shared_);
    }

   private:
    friend class UnboundedQueue;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<Shared> shared) {
      if (!shared) co_return std::nullopt;
      struct Attempt {
        Shared* shared;
        std::optional<T> value;
        bool done = false;
      } attempt{shared.get(), std::nullopt};
      // A wake-up only says "look again": another recv() on the same
      // receiver may have taken the value meanwhile.
      for (;;) {
        co_await async_internal::wait_until_ready(shared->mu, shared->waiters, [&attempt] {
          Shared& s = *attempt.shared;
          attempt.value = pop(s);
          attempt.done = attempt.value.has_value() || !s.receiver_alive || s.senders == 0;
          return attempt.done;
        });
        if (attempt.done) co_return std::move(attempt.value);
      }
    }

    static std::optional<T> pop(Shared& shared) {
      if (!shared.receiver_alive || shared.items.empty()) return std::nullopt;
      std::optional<T> value(std::move(shared.items.front()));
      shared.items.pop_front();
      return value;
    }

    void release() {
      if (!shared_) return;
      std::shared_ptr<Shared> shared = std::move(shared_);
      std::deque<T> dropped;  // destroyed after the lock is released
      std::lock_guard lock(shared->mu);
      shared->receiver_alive = false;
      dropped.swap(shared->items);
      // A recv() still pending on this receiver returns nothing.
      shared->waiters.wake_all();
    }

    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> create() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace korvend
