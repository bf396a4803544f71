/*
 * Writes a run's plan transitions and its session row from coroutines, handing the file and
 * database work to the blocking pool. A transition goes to the journal and then the audit chain in
 * one job, with neither result reaching the caller. Session writes return their Status; the
 * status-only form fills an upsert and passes it to the general one.
 */
#include "daemon/src/sessions/run_persistence.hpp"

#include <cstdio>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"

namespace korvend::daemon {

boost::asio::awaitable<void> append_plan_transition(const AppState& state, std::string session_id,
                                                    std::string phase, std::string status,
                                                    std::string detail) {
  // Stamped before the job is queued, so the time is that of the call, not of the write, and
  // journal and chain carry the same record.
  records::PlanTransition transition{.timestamp_ms = now_ms(),
                                     .session_id = std::move(session_id),
                                     .phase = std::move(phase),
                                     .status = std::move(status),
                                     .detail = std::move(detail)};
  const std::filesystem::path& journal = state.config->plan_transitions_path;
  const store::Store& store = state.store;
  // The references point into this coroutine's frame or the caller's state, so the job must be
  // awaited here, not detached.
  auto append = [&journal, &store, &transition] {
    // A failed journal write is printed and does not return: the chain append below still runs.
    if (Status written = records::append_journal_record(journal, transition); !written) {
      std::string line =
          fmt::format("korvend plan transition audit write failed for {}:{}: {}\n",
                      transition.session_id, transition.phase, written.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    append_audit_chain_or_log(store, "plan_transition",
                              records::plan_transition_to_json(transition));
  };
  co_await run_blocking(std::move(append));
}

boost::asio::awaitable<Status> upsert_session(const AppState& state, store::SessionUpsert upsert) {
  const store::Store& store = state.store;
  auto write = [&store, &upsert] { return store::upsert_session(store, upsert); };
  co_return co_await run_blocking(std::move(write));
}

boost::asio::awaitable<Status> set_session_status(const AppState& state, std::string session_id,
                                                  std::string status) {
  store::SessionUpsert upsert;
  upsert.id = std::move(session_id);
  upsert.status = std::move(status);
  upsert.now_ms = now_ms();
  co_return co_await upsert_session(state, std::move(upsert));
}

}  // namespace korvend::daemon
