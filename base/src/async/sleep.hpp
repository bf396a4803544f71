// Timed suspension of the calling coroutine on its own executor.
//
// Both are ordinary cancellable Asio waits: cancelling the coroutine (for
// example by racing it with `||`) ends the sleep at once with
// boost::asio::error::operation_aborted thrown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace korvend {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace korvend
