// Two pieces of work side by side: both start at once on the caller's
// executor, and the call returns once both have ended. Meant for work that
// mostly waits (a hand-off to the blocking pool, a store read) and does not
// depend on the other's result, so that the waits overlap.
//
//   co_await both(list_tools(state, tools), build_context(state, context));
//
// An exception of either is rethrown once both have ended (the first's when
// both threw). The caller's cancellation reaches both. The executor must be
// a strand when it has several threads (every task of Runtime::spawn runs on
// a worker's single-threaded io_context), so the two never run at the same
// instant and may share the caller's locals.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace korvend {

boost::asio::awaitable<void> both(boost::asio::awaitable<void> first,
                                  boost::asio::awaitable<void> second);

}  // namespace korvend
