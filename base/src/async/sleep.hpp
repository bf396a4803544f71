// Suspension of the calling coroutine on its own executor.
//
// The sleeps are ordinary cancellable Asio waits: cancelling the coroutine
// (for example by racing it with `||`) ends the sleep at once with
// boost::asio::error::operation_aborted thrown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace korvend {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Lets the handlers already queued on the calling coroutine's executor run
// first, then resumes: a loop that seldom suspends otherwise calls it so the
// other tasks of its thread get their turn. Throws operation_aborted, before
// suspending, when the coroutine has been cancelled.
boost::asio::awaitable<void> yield_now();

}  // namespace korvend
