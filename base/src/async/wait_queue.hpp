// WaitQueue: the FIFO of suspended coroutines that every async primitive in
// this folder is built on. Internal to base/async.
//
// A primitive keeps its state behind its own std::mutex and owns one or more
// WaitQueues. A coroutine that cannot proceed calls wait_until_ready(), which
// tests a readiness predicate under that mutex and, if it fails, registers a
// waiter in the queue in the same critical section, so no wake-up can be lost
// between the test and the registration. The owner wakes waiters (again under
// its mutex) with wake_one() or wake_all(), or with take_all(), whose result
// hands the resumptions over once the owner has released its mutex.
//
// Thread-safety: every member of WaitQueue must be called with the owner's
// mutex held, except the destructor (Wakeups need no lock). Cancellation arrives through the
// waiting coroutine's cancellation slot on any thread and needs neither the
// owner's mutex nor the owner to be alive: each waiter settles exactly once,
// either woken (the coroutine resumes normally) or cancelled (the coroutine
// resumes with boost::asio::error::operation_aborted). A waiter woken by
// wake_one() is therefore guaranteed to resume normally, which lets owners hand
// over a lock or a permit directly to it.
//
// Resumption is always posted to the waiting coroutine's executor, never run
// inline, so waking never runs foreign code while the owner's mutex is held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvend::async_internal {

class Waiter;
class ResumeGroup;

// Resumptions of woken waiters not handed to their threads yet: taken under
// the owner's mutex (WaitQueue::take_all), handed over by post() or on
// destruction, once the owner's mutex is released. Move-only.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(Wakeups&&) noexcept = default;
  Wakeups& operator=(Wakeups&& other) noexcept {
    post();
    groups_ = std::move(other.groups_);
    return *this;
  }
  ~Wakeups() { post(); }

  void post();
  // Takes over the resumptions of `other`, to be handed over with these.
  void merge(Wakeups&& other);

 private:
  friend class WaitQueue;
  std::vector<std::shared_ptr<ResumeGroup>> groups_;
};

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Waiters still registered resume with operation_aborted.
  ~WaitQueue();

  // Resumes the oldest waiter that is still waiting. Returns false when there
  // is none (waiters that were cancelled meanwhile are skipped).
  bool wake_one();
  // Resumes every waiter still waiting; returns how many. The waiters of one
  // executor resume in the order they waited, through one function posted
  // there: one hand-off per thread, not one per waiter. Past 64 waiters it
  // posts itself again after each 64, so other work of that thread runs in
  // between.
  std::size_t wake_all();
  // Wakes every waiter still waiting, as wake_all(), but leaves handing the
  // resumptions to the waiters' threads to the result, so the owner can do
  // that after releasing its mutex.
  Wakeups take_all();
  // Resumes every waiter still waiting with operation_aborted.
  void abort_all();
  // Number of waiters still waiting (drops settled ones first).
  std::size_t size();

  // Used by wait_until_ready(); the waiter is already bound to its coroutine.
  void add(std::shared_ptr<Waiter> waiter);

 private:
  void drop_settled();

  static constexpr std::size_t kFirstSweep = 16;

  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t sweep_at_ = kFirstSweep;  // queue length that triggers the next sweep
};

// Suspends the calling coroutine until `ready` holds. `ready` is called with
// `mu` held, first right away and then once more as the waiter is registered;
// after that the coroutine resumes only when a wake_*() call reaches it,
// without calling `ready` again: a woken waiter is expected to have been
// handed what it waited for (or to loop and call this again).
// Throws boost::system::system_error(operation_aborted) when the coroutine is
// cancelled or the queue is destroyed while waiting.
boost::asio::awaitable<void> wait_until_ready(std::mutex& mu, WaitQueue& queue,
                                              std::function<bool()> ready);

// As wait_until_ready(), for a caller that has just seen, without `mu`, that
// `ready` would fail: it skips the first call and goes straight to
// registering (where `ready` is still called under `mu`, so no wake-up is
// lost; ready by then, the coroutine resumes through its executor).
boost::asio::awaitable<void> wait_until_ready_after_miss(std::mutex& mu, WaitQueue& queue,
                                                         std::function<bool()> ready);

// The same with a deadline. Returns true when ready or woken, false when the
// deadline passed first. A wake-up that races with the deadline is never
// lost: if the waiter was woken it returns true even when the timer also
// fired. Throws like the version above when the coroutine is cancelled.
boost::asio::awaitable<bool> wait_until_ready(std::mutex& mu, WaitQueue& queue,
                                              std::function<bool()> ready,
                                              std::chrono::steady_clock::time_point deadline);

}  // namespace korvend::async_internal
