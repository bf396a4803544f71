// Racing a piece of work against a stop condition: the shared core of
// CancelSignal::until_cancelled and OneShotReceiver::until_received.
// Internal to base/async.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

namespace korvend::async_internal {

// Runs `task` and `stop` side by side on the caller's executor (a strand
// when it has several threads) until one of them ends; the other is then
// cancelled through Asio's cancellation and awaited. True when the task
// ended first (its exception is rethrown), false when `stop` did.
boost::asio::awaitable<bool> task_before_stop(boost::asio::awaitable<void> task,
                                              boost::asio::awaitable<void> stop);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// The task's value when it ends first, nothing when `stop` does. A value the
// task produced after losing is discarded: nothing always means stopped.
template <class T>
boost::asio::awaitable<std::optional<T>> value_before_stop(boost::asio::awaitable<T> task,
                                                           boost::asio::awaitable<void> stop) {
  std::optional<T> out;
  if (!co_await task_before_stop(store_result(std::move(task), out), std::move(stop))) {
    co_return std::nullopt;
  }
  co_return out;
}

}  // namespace korvend::async_internal
