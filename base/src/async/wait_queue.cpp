#include "base/src/async/wait_queue.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace korvend::async_internal {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// One suspended coroutine. Settles exactly once: the first of wake-up,
// cancellation or abort wins and posts the completion; later ones do nothing.
class Waiter {
 public:
  Waiter(asio::any_io_executor executor, Handler handler)
      : executor_(std::move(executor)),
        context_(&asio::query(executor_, asio::execution::context)),
        handler_(std::move(handler)) {}

  // Returns true when this call settled the waiter.
  bool settle(error_code ec) {
    std::optional<Handler> handler = claim();
    if (!handler) return false;
    asio::post(executor_,
               [handler = std::move(*handler), ec]() mutable { std::move(handler)(ec); });
    return true;
  }

  // Settles the waiter and hands over its handler, for the caller to post
  // to executor(); nothing when it was settled already.
  std::optional<Handler> claim() {
    if (settled_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    // Only the thread that won the exchange touches the handler. Move
    // construction only: any_completion_handler's move assignment is broken
    // in this Asio version.
    return std::optional<Handler>(std::in_place, std::move(handler_));
  }

  bool settled() const { return settled_.load(std::memory_order_acquire); }
  const asio::any_io_executor& executor() const { return executor_; }
  // The executor's execution context: equal executors have the same one, and
  // comparing it is far cheaper than comparing the executors.
  const asio::execution_context* context() const { return context_; }

 private:
  std::atomic<bool> settled_{false};
  asio::any_io_executor executor_;
  const asio::execution_context* context_;
  Handler handler_;
};

// The handlers of woken waiters that resume on one executor, completed in
// the order they were woken by one posted function: waking many waiters
// costs one hand-off per thread, not one per waiter. A large group runs in
// slices of kSlice handlers, the rest posted again behind whatever was
// queued meanwhile: a channel with thousands of receivers on one thread must
// not hold up that thread's other work (a short request) until every
// receiver has run. Should a handler throw, the ones after it are posted
// again before the exception goes on, so none is lost.
class ResumeGroup {
 public:
  ResumeGroup(asio::any_io_executor executor, const asio::execution_context* context)
      : executor_(std::move(executor)), context_(context) {}

  const asio::any_io_executor& executor() const { return executor_; }
  const asio::execution_context* context() const { return context_; }
  void add(Handler handler) { handlers_.push_back(std::move(handler)); }
  std::size_t size() const { return handlers_.size(); }

  // Posts the group to its executor.
  static void post(std::shared_ptr<ResumeGroup> group) {
    asio::any_io_executor executor = group->executor_;
    ResumeGroup& run = *group;
    asio::post(executor, [&run, group = std::move(group)]() mutable { run.run(std::move(group)); });
  }

 private:
  static constexpr std::size_t kSlice = 64;

  // Runs the next slice in order; posts itself again while handlers remain.
  void run(std::shared_ptr<ResumeGroup> self) {
    const std::size_t end = std::min(handlers_.size(), next_ + kSlice);
    try {
      while (next_ < end) {
        Handler handler(std::move(handlers_[next_++]));
        std::move(handler)(error_code());
      }
    } catch (...) {
      if (next_ < handlers_.size()) post(std::move(self));
      throw;
    }
    if (next_ < handlers_.size()) post(std::move(self));
  }

  asio::any_io_executor executor_;
  const asio::execution_context* context_;
  std::vector<Handler> handlers_;
  std::size_t next_ = 0;
};

namespace {

// Installed in the waiting coroutine's cancellation slot. Holds the waiter
// weakly: the slot can outlive the wait (it is only replaced by the
// coroutine's next operation), and it must not keep the coroutine alive.
struct CancelWaiter {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) w->settle(asio::error::operation_aborted);
  }
};

// Initiation of the wait operation: runs after the coroutine has suspended.
// It has a constructor on purpose: g++ 12 destroys an aggregate temporary
// with a non-trivial member twice when it is created inside a co_await
// expression (lambdas with such captures included).
struct InitiateWait {
  InitiateWait(std::mutex& m, WaitQueue& q, const std::function<bool()>& r, asio::any_io_executor f)
      : mu(&m), queue(&q), ready(&r), fallback(std::move(f)) {}

  std::mutex* mu;
  WaitQueue* queue;
  const std::function<bool()>* ready;
  asio::any_io_executor fallback;

  template <class H>
  void operator()(H&& handler) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler, fallback);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Made before taking the owner's mutex, which every waiter and waker of
    // a busy channel takes: it is held only to look and to queue.
    auto waiter = std::make_shared<Waiter>(std::move(executor), Handler(std::forward<H>(handler)));
    std::unique_lock lock(*mu);
    if ((*ready)()) {
      lock.unlock();
      // Nothing else can reach the waiter yet, so it resumes normally and
      // keeps what `ready` took for it.
      waiter->settle(error_code());
      return;
    }
    // The waiter is complete before the slot can reach it, so a cancellation
    // arriving from here on settles it properly, even before it is queued.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{waiter});
    queue->add(std::move(waiter));
  }
};

}  // namespace

WaitQueue::~WaitQueue() { abort_all(); }

void WaitQueue::add(std::shared_ptr<Waiter> waiter) {
  // Cancelled waiters stay queued until swept. Sweeping once the queue has
  // doubled since the last sweep keeps it within about twice its live
  // waiters, at a constant cost per waiter rather than a pass over the
  // whole queue each time.
  if (waiters_.size() >= sweep_at_) {
    drop_settled();
    sweep_at_ = std::max(2 * waiters_.size(), kFirstSweep);
  }
  waiters_.push_back(std::move(waiter));
}

void WaitQueue::drop_settled() {
  std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& w) { return w->settled(); });
}

bool WaitQueue::wake_one() {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->settle(error_code())) return true;
  }
  return false;
}

std::size_t WaitQueue::wake_all() {
  Wakeups wakeups = take_all();
  std::size_t woken = 0;
  for (const std::shared_ptr<ResumeGroup>& group : wakeups.groups_) woken += group->size();
  return woken;
}

Wakeups WaitQueue::take_all() {
  std::deque<std::shared_ptr<Waiter>> waiters;
  waiters.swap(waiters_);
  sweep_at_ = kFirstSweep;
  // One group per executor, in the order each was first met; a handful at
  // most (one per worker thread, or per strand).
  Wakeups wakeups;
  std::vector<std::shared_ptr<ResumeGroup>>& groups = wakeups.groups_;
  for (auto& w : waiters) {
    std::optional<Handler> handler = w->claim();
    if (!handler) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&w](const auto& g) {
      return g->context() == w->context() && g->executor() == w->executor();
    });
    if (group == groups.end()) {
      groups.push_back(std::make_shared<ResumeGroup>(w->executor(), w->context()));
      group = groups.end() - 1;
    }
    (*group)->add(std::move(*handler));
  }
  return wakeups;
}

void Wakeups::post() {
  std::vector<std::shared_ptr<ResumeGroup>> groups;
  groups.swap(groups_);
  for (std::shared_ptr<ResumeGroup>& group : groups) ResumeGroup::post(std::move(group));
}

void Wakeups::merge(Wakeups&& other) {
  for (std::shared_ptr<ResumeGroup>& group : other.groups_) groups_.push_back(std::move(group));
  other.groups_.clear();
}

void WaitQueue::abort_all() {
  std::deque<std::shared_ptr<Waiter>> waiters;
  waiters.swap(waiters_);
  for (auto& w : waiters) w->settle(asio::error::operation_aborted);
}

std::size_t WaitQueue::size() {
  drop_settled();
  return waiters_.size();
}

asio::awaitable<void> wait_until_ready(std::mutex& mu, WaitQueue& queue,
                                       std::function<bool()> ready) {
  {
    std::lock_guard lock(mu);
    if (ready()) co_return;
  }
  co_await wait_until_ready_after_miss(mu, queue, std::move(ready));
}

asio::awaitable<void> wait_until_ready_after_miss(std::mutex& mu, WaitQueue& queue,
                                                  std::function<bool()> ready) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      InitiateWait(mu, queue, ready, executor), asio::use_awaitable);
}

asio::awaitable<bool> wait_until_ready(std::mutex& mu, WaitQueue& queue,
                                       std::function<bool()> ready,
                                       std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu);
    if (ready()) co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // A parallel group rather than `||`: it reports the outcome of both
  // operations, so a wake-up that lands just after the timer fired is seen
  // (the waiter then resumes normally although it lost the race).
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_initiate<const asio::deferred_t&, void(error_code)>(
              InitiateWait(mu, queue, ready, executor), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::ignore = order;
  if (!wait_ec) co_return true;
  if (!timer_ec) co_return false;
  // Neither finished on its own: the caller was cancelled or the queue died.
  throw boost::system::system_error(wait_ec);
}

}  // namespace korvend::async_internal
