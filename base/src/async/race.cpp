#include "base/src/async/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace korvend::async_internal {

boost::asio::awaitable<bool> task_before_stop(boost::asio::awaitable<void> task,
                                              boost::asio::awaitable<void> stop) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Not `||`: that waits for the first *successful* branch, so a task that
  // throws would leave the race waiting for the stop condition.
  auto [order, task_error, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred),
          asio::co_spawn(executor, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return true;
  }
  // The stop condition's wait fails only when the caller itself is being
  // cancelled.
  if (stop_error) std::rethrow_exception(stop_error);
  co_return false;
}

}  // namespace korvend::async_internal
