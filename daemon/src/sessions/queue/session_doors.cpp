/*
 * Runs work inside a session's queue and checks there which run holds the session's slot. A step
 * takes a Turn from SessionQueue::enter and keeps it as a local across the awaited work, so the
 * turn goes back when the coroutine ends, also on an exception. run_write reaches the slot check
 * through in_run_step and enter_as_run. current_run, end_current_run and cancel_current_run take
 * no turn themselves, so a step can call them without waiting on itself.
 */
#include "daemon/src/sessions/queue/session_doors.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/src/log.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"

namespace korvend::daemon {

namespace {

// The log target of a failed session write, as its writers have always
// logged it.
constexpr char kSessionWriteLogTarget[] = "korvend_daemon::sessions::run_persistence";

RunKey run_slot_key(const std::string& session_id) { return RunKey{RunKind::kSession, session_id}; }

}  // namespace

boost::asio::awaitable<void> in_session_step(const AppState& state, std::string session_id,
                                             std::function<boost::asio::awaitable<void>()> step) {
  // The local is not read again: its lifetime keeps the session's other steps out until `step` has
  // finished.
  SessionQueue::Turn turn = co_await state.session_queue->enter(session_id);
  co_await step();
}

boost::asio::awaitable<std::variant<SessionRunReservation, SessionBusy>> start_run_in_step(
    const AppState& state, std::string session_id) {
  SessionQueue::Turn turn = co_await state.session_queue->enter(session_id);
  co_return co_await reserve_session_run(state, std::move(session_id));
}

boost::asio::awaitable<std::optional<std::string>> current_run(const AppState& state,
                                                               const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->holder(std::move(key));
}

boost::asio::awaitable<std::optional<SessionQueue::Turn>> enter_as_run(const AppState& state,
                                                                       std::string session_id,
                                                                       const std::string& run_id) {
  SessionQueue::Turn turn = co_await state.session_queue->enter(session_id);
  // Checked only once the turn is held, as an act queued earlier may have ended the run during the
  // wait. A free slot differs from every id: for run `r1`, no holder and a holder `r2` both give
  // nothing.
  if (co_await current_run(state, session_id) != run_id) co_return std::nullopt;
  co_return std::move(turn);
}

boost::asio::awaitable<bool> in_run_step(const AppState& state, std::string session_id,
                                         std::string run_id,
                                         std::function<boost::asio::awaitable<void>()> step) {
  std::optional<SessionQueue::Turn> turn = co_await enter_as_run(state, session_id, run_id);
  if (!turn) co_return false;
  co_await step();
  co_return true;
}

boost::asio::awaitable<Status> run_write(const AppState& state, const std::string& session_id,
                                         RunGeneration* generation,
                                         std::function<boost::asio::awaitable<Status>()> write) {
  if (generation == nullptr || !generation->run_id) {
    co_return co_await write();
  }
  Status written;
  // Refers to this frame's locals, which stay alive because in_run_step is awaited below. `write`
  // must not enter the same session's queue, or it would wait for the turn held around it.
  auto step = [&written, &write]() -> boost::asio::awaitable<void> { written = co_await write(); };
  if (!co_await in_run_step(state, session_id, *generation->run_id, std::move(step))) {
    // Reached only when `write` did not run; an error from `write` itself leaves the flag alone.
    generation->ended.store(true, std::memory_order_release);
    co_return fail(kRunEnded);
  }
  co_return written;
}

void warn_if_write_failed(const Status& written, std::string_view what,
                          const std::string& session_id) {
  if (written) return;
  log::warn(kSessionWriteLogTarget, fmt::format("{} failed", what),
            {{"session_id", session_id}, {"error", written.error().message()}});
}

boost::asio::awaitable<bool> end_current_run(const AppState& state, const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->remove_and_cancel(std::move(key));
}

boost::asio::awaitable<bool> cancel_current_run(const AppState& state,
                                                const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->cancel(std::move(key));
}

}  // namespace korvend::daemon
