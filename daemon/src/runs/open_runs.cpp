/*
 * Brackets a run with two short store writes: one puts down its row before the work starts, the
 * other settles that row at the end. The id returned by the first is what the second needs. A
 * failed open is returned to the caller, while a failed close goes to the log, since it returns
 * nothing.
 */
#include "daemon/src/runs/open_runs.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/src/log.hpp"
#include "daemon/src/store/short_write.hpp"

namespace korvend::daemon {

namespace {

constexpr char kOpenRunsLogTarget[] = "korvend_daemon::runs";

}  // namespace

boost::asio::awaitable<Result<std::int64_t>> open_journaled_run(const AppState& state,
                                                                std::string_view kind,
                                                                std::string run_id,
                                                                std::int64_t started_at_ms,
                                                                nlohmann::json cut_record) {
  // Borrows the parameters, which live in the coroutine frame until the write is done. The
  // characters behind `kind` belong to the caller and must last as long.
  auto open = [&](store::OpenStore& store) {
    return store::open_run(store.conn, kind, run_id, started_at_ms, cut_record);
  };
  Result<std::int64_t> opened = co_await store::run_short_write(state.store, std::move(open));
  if (!opened) {
    co_return fail(fmt::format("run record incomplete: {} run start could not be stored: {}", kind,
                               opened.error().message()));
  }
  co_return opened;
}

boost::asio::awaitable<void> close_journaled_run(const AppState& state, std::int64_t id,
                                                 std::optional<nlohmann::json> owed) {
  auto close = [&](store::OpenStore& store) -> Status {
    // Both branches act on the same row: dropped when nothing is owed, otherwise kept with its
    // record replaced.
    if (!owed) return store::close_run(store.conn, id);
    return store::owe_run_record(store.conn, id, *owed);
  };
  Status closed = co_await store::run_short_write(state.store, std::move(close));
  if (!closed) {
    log::warn(kOpenRunsLogTarget, owed ? "owed run record not stored" : "open run not cleared",
              {{"error", closed.error().message()}});
  }
}

}  // namespace korvend::daemon
