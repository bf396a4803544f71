#include "base/src/async/race.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <tuple>

#include "base/src/async/both.hpp"

namespace korvend {

namespace {

namespace asio = boost::asio;

// Runs the two on the caller's executor until `condition` (a parallel-group
// wait condition) is met. The order in which they ended (the first entry is
// the one that ended first) and each one's exception.
template <class Condition>
asio::awaitable<std::tuple<std::array<std::size_t, 2>, std::exception_ptr, std::exception_ptr>>
side_by_side(asio::awaitable<void> first, asio::awaitable<void> second, Condition condition) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(first), asio::deferred),
      asio::co_spawn(executor, std::move(second), asio::deferred))
      .async_wait(condition, asio::use_awaitable);
}

}  // namespace

namespace async_internal {

boost::asio::awaitable<bool> task_before_stop(boost::asio::awaitable<void> task,
                                              boost::asio::awaitable<void> stop) {
  // Not `||`: that waits for the first *successful* branch, so a task that
  // throws would leave the race waiting for the stop condition.
  auto [order, task_error, stop_error] =
      co_await side_by_side(std::move(task), std::move(stop), asio::experimental::wait_for_one());
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return true;
  }
  // The stop condition's wait fails only when the caller itself is being
  // cancelled.
  if (stop_error) std::rethrow_exception(stop_error);
  co_return false;
}

}  // namespace async_internal

boost::asio::awaitable<void> both(boost::asio::awaitable<void> first,
                                  boost::asio::awaitable<void> second) {
  [[maybe_unused]] auto [order, first_error, second_error] = co_await side_by_side(
      std::move(first), std::move(second), asio::experimental::wait_for_all());
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace korvend
