/*
 * Waits for a one-shot channel to complete, in code independent of the value's type.
 */
#include "base/src/async/oneshot.hpp"

namespace korvend::async_internal {

boost::asio::awaitable<void> oneshot_completed(std::shared_ptr<OneShotCore> core) {
  OneShotCore* c = core.get();
  co_await wait_until_ready(c->mu, c->waiters, [c] { return c->complete; });
}

}  // namespace korvend::async_internal
