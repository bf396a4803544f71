// Bounding the wait for a piece of work:
//
//   std::optional<Reply> reply = co_await within(std::chrono::seconds(10), receive());
//   if (!reply) ...  // the time ran out: receive() was cancelled and has ended
//
// The limit counts from the call. The task runs on the caller's executor,
// which must be a strand when it has several threads (every task of
// Runtime::spawn runs on a worker's single-threaded io_context). An exception
// of a task that ended first is rethrown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "base/src/async/race.hpp"
#include "base/src/async/sleep.hpp"

namespace korvend {

template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> task) {
  return async_internal::value_before_stop(std::move(task), sleep_for(limit));
}

}  // namespace korvend
