#include "daemon/src/sessions/start_up_waits.hpp"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.hpp"
#include "base/src/stderr_line.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/sessions/run_close.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

namespace {

// Settles, in one commit, the actions `settle` moves out of their wait (on
// the held connection) together with their calls' synthetic answer `text`,
// so that no call is left without one; then ends the wait of each of their
// sessions as a run that closes with `done` and the `error` `text` would
// (close_session_run's status and events, one commit per session; a session
// whose commit fails keeps its status and is said on standard error).
Result<std::vector<store::PendingAction>> settle_waits(
    const store::Store& store,
    const std::function<Result<std::vector<store::PendingAction>>(store::Connection&)>& settle,
    std::string_view text, DoneStatus done) {
  Result<std::vector<store::PendingAction>> settled = store::with_connection(
      store, [&](store::Connection& conn) -> Result<std::vector<store::PendingAction>> {
        Result<store::Transaction> tx = store::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        Result<std::vector<store::PendingAction>> actions = settle(conn);
        if (!actions) return actions;
        for (const store::PendingAction& action : *actions) {
          if (Status answered = store::write_orphan_tool_result(conn, action, text); !answered) {
            return fail(answered.error());
          }
        }
        if (Status committed = tx->commit(); !committed) return fail(committed.error());
        return actions;
      });
  if (!settled) return settled;
  std::set<std::string> sessions;
  for (const store::PendingAction& action : *settled) {
    if (!action.session_id.empty()) sessions.insert(action.session_id);
  }
  for (const std::string& session_id : sessions) {
    Status closed = store::with_open_store(store, [&](store::OpenStore& open) -> Status {
      chat::RunEnd end;
      end.done = done;
      end.errors.push_back(std::string(text));
      store::ClosingDecision decide = [&](store::OpenStore& held) {
        return end_in_commit(held, session_id, end, /*deleted=*/false);
      };
      store::ClosingAppend appended = store::append_closing_events(open, session_id, decide);
      if (!appended.stored) return fail(appended.stored.error());
      return {};
    });
    if (!closed) {
      print_stderr_line(fmt::format("korvend reconcile: session {} could not be closed: {}",
                                    session_id, closed.error().message()));
    }
  }
  return settled;
}

}  // namespace

void reconcile_orphaned(const AppState& state) {
  std::int64_t now = now_ms();
  auto orphan = [now](store::Connection& conn) {
    return store::reconcile_orphaned_pending(conn, now);
  };
  Result<std::vector<store::PendingAction>> orphaned =
      settle_waits(state.store, orphan, store::kCrashedMidResumeText, DoneStatus::kError);
  if (!orphaned) {
    print_stderr_line(
        fmt::format("korvend reconcile orphaned pending failed: {}", orphaned.error().message()));
    return;
  }
  if (orphaned->empty()) return;
  print_stderr_line(
      fmt::format("korvend reconcile: {} pending action(s) marked orphaned (daemon "
                  "crashed mid-resume)",
                  orphaned->size()));
  Result<AuditChainEntry> audited = append_audit_chain(
      state.store, "pending_reconcile", nlohmann::json{{"orphaned", orphaned->size()}});
  if (!audited) {
    print_stderr_line(
        fmt::format("korvend reconcile audit append failed: {}", audited.error().message()));
  }
}

void expire_stale(const AppState& state) {
  uint64_t ttl = state.config->settings.pending_ttl_seconds;
  if (ttl == 0) return;
  std::int64_t now = now_ms();
  auto expire = [now, ttl](store::Connection& conn) {
    return store::expire_stale_pending(conn, now, ttl);
  };
  // The held call will never run: it is answered, so that the stored
  // history stays one a model accepts, and its session no longer waits.
  Result<std::vector<store::PendingAction>> expired =
      settle_waits(state.store, expire, store::kPendingExpiredText, DoneStatus::kAborted);
  if (!expired) {
    print_stderr_line(
        fmt::format("korvend expire stale pending failed: {}", expired.error().message()));
    return;
  }
  if (expired->empty()) return;
  print_stderr_line(
      fmt::format("korvend reconcile: {} stale pending action(s) expired", expired->size()));
}

}  // namespace korvend::daemon
