// run_short_write: one short transaction on the store from a coroutine, run
// where it costs no hand-off to another thread whenever it can.
//
// The job runs right on the calling thread when the store is open, its
// connection is free at that instant and its commit cannot be the one that
// starts the log over and syncs it (try_with_open_store, which never waits);
// otherwise it runs on the runtime's serial thread, which waits for the
// connection (with_open_store). Either way it runs exactly once, under
// the connection lock, and the caller resumes once it has committed. Only
// for jobs as short as store.hpp allows on an I/O thread: a few statements
// or one small transaction, no long reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

// `fn(OpenStore&)` returns a Result or Status, which is returned; a failure
// to open the store (on the serial thread) is returned instead of calling.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, OpenStore&>> run_short_write(const Store& store,
                                                                             F fn) {
  using R = std::invoke_result_t<F&, OpenStore&>;
  if (std::optional<R> done = try_with_open_store(store, fn)) co_return std::move(*done);
  auto job = [&store, &fn] { return with_open_store(store, fn); };
  co_return co_await run_serial(std::move(job));
}

// run_short_write for a write still worth making without a store (a journal
// line beside its audit row): `on_open(OpenStore&)` runs as run_short_write
// runs a job; when the store cannot be opened, `unopened()` runs on the
// blocking pool instead, to write what needs no store and log what is lost.
template <class OnOpen, class Unopened>
boost::asio::awaitable<void> run_short_write_or(const Store& store, OnOpen on_open,
                                                Unopened unopened) {
  auto job = [&on_open](OpenStore& open) -> Status {
    on_open(open);
    return {};
  };
  if (co_await run_short_write(store, std::move(job))) co_return;
  co_await run_blocking(std::move(unopened));
}

}  // namespace korvend::store
