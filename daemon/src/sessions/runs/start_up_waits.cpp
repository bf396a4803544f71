#include "daemon/src/sessions/runs/start_up_waits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.hpp"
#include "base/src/stderr_line.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/runs/resume.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

// Runs `commit` on the store in the session's one commit: true when it was
// stored; else says so on standard error (the other sessions go on).
bool settle_session(const store::Store& store, const std::string& session_id,
                    const std::function<Status(store::OpenStore&)>& commit) {
  Status settled = store::with_open_store(store, commit);
  if (settled) return true;
  print_stderr_line(fmt::format("korvend reconcile: session {} could not be settled: {}",
                                session_id, settled.error().message()));
  return false;
}

// Appends the events `decide` gives, in its transaction, as a run's close.
Status append_closing(store::OpenStore& open, const std::string& session_id,
                      const store::ClosingDecision& decide) {
  store::ClosingAppend appended = store::append_closing_events(open, session_id, decide);
  if (!appended.stored) return fail(appended.stored.error());
  return {};
}

using FindWaits = std::function<Result<std::vector<store::PendingAction>>(store::Connection&)>;
using SettleWait = std::function<Result<bool>(store::Connection&, const store::PendingAction&)>;
// More writes for an action settled, in the same commit.
using AlsoForWait = std::function<Status(store::OpenStore&, const store::PendingAction&)>;

// Settles the actions `find` names, one commit per session: in it, `settle`
// moves each of the session's actions out of its wait, or finds the session
// still waiting on the action that left it (false when there is nothing left
// to settle), its call gets the synthetic answer `text` unless it has one,
// so that no call is left without an answer, and the session's wait ends as
// a run that closes with `done` and the `error` `text` would (end_in_commit's
// status and events). A crash between two commits leaves no session waiting
// on nothing. An action whose session has no row (or of no session) is
// settled without an answer or events. A session whose commit fails keeps
// its waits and is said on standard error; the other sessions go on.
// Returns the actions settled.
Result<std::vector<store::PendingAction>> settle_waits(const store::Store& store,
                                                       const FindWaits& find,
                                                       const SettleWait& settle,
                                                       std::string_view text, chat::DoneStatus done,
                                                       const AlsoForWait& also = nullptr) {
  Result<std::vector<store::PendingAction>> found = store::with_connection(store, find);
  if (!found) return found;
  std::map<std::string, std::vector<store::PendingAction>> by_session;
  for (store::PendingAction& action : *found) {
    by_session[action.session_id].push_back(std::move(action));
  }
  std::vector<store::PendingAction> settled;
  for (auto& [session_id, actions] : by_session) {
    std::vector<store::PendingAction> moved;
    auto commit = [&](store::OpenStore& open) -> Status {
      moved.clear();
      store::ClosingDecision decide =
          [&](store::OpenStore& held) -> Result<std::vector<nlohmann::json>> {
        Result<bool> has_row = session_id.empty()
                                   ? Result<bool>(false)
                                   : store::session_row_exists(held.conn, session_id);
        if (!has_row) return fail(std::move(has_row.error()));
        for (const store::PendingAction& action : actions) {
          Result<bool> changed = settle(held.conn, action);
          if (!changed) return fail(std::move(changed.error()));
          if (!*changed) continue;
          moved.push_back(action);
          if (also) {
            if (Status written = also(held, action); !written) return fail(written.error());
          }
          if (!*has_row) continue;
          if (Status answered = answer_held_call(held.conn, action, text); !answered) {
            return fail(std::move(answered.error()));
          }
        }
        if (moved.empty() || !*has_row) return std::vector<nlohmann::json>{};
        chat::RunEnd end;
        end.done = done;
        end.errors.push_back(std::string(text));
        return end_in_commit(held, session_id, end, /*deleted=*/false);
      };
      return append_closing(open, session_id, decide);
    };
    if (!settle_session(store, session_id, commit)) continue;
    std::move(moved.begin(), moved.end(), std::back_inserter(settled));
  }
  return settled;
}

}  // namespace

void settle_calls_out(const AppState& state) {
  Result<std::vector<store::CallOut>> found =
      store::with_connection(state.store, store::list_calls_out);
  if (!found) {
    print_stderr_line(
        fmt::format("korvend reconcile calls out failed: {}", found.error().message()));
    return;
  }
  if (found->empty()) return;
  std::map<std::string, std::vector<store::CallOut>> by_session;
  for (store::CallOut& call : *found) by_session[call.session_id].push_back(std::move(call));
  NotedCallsSettled total;
  for (auto& [session_id, calls] : by_session) {
    NotedCallsSettled settled;
    auto commit = [&](store::OpenStore& open) -> Status {
      Result<store::Transaction> tx = store::Transaction::begin(open.conn);
      if (!tx) return fail(tx.error());
      // An approved call being resumed is answered by reconcile_orphaned.
      Result<std::set<std::string>> resumed = store::awaiting_call_ids(open.conn, session_id);
      if (!resumed) return fail(std::move(resumed.error()));
      Result<NotedCallsSettled> done =
          settle_noted_calls(open, session_id, calls, kStoppedMidRunText, *resumed);
      if (!done) return fail(std::move(done.error()));
      settled = *done;
      return tx->commit();
    };
    if (!settle_session(state.store, session_id, commit)) continue;
    total.may_have_run += settled.may_have_run;
    total.from_chain += settled.from_chain;
  }
  if (total.may_have_run > 0) {
    print_stderr_line(fmt::format(
        "korvend reconcile: {} call(s) the daemon stopped while they were out audited and "
        "answered as calls that may have run",
        total.may_have_run));
  }
  if (total.from_chain > 0) {
    print_stderr_line(fmt::format(
        "korvend reconcile: {} call(s) the daemon stopped before their answer was stored "
        "answered from the audit record the store held",
        total.from_chain));
  }
}

void reconcile_orphaned(const AppState& state) {
  std::int64_t now = now_ms();
  auto orphan = [now](store::Connection& conn, const store::PendingAction& action) {
    return store::mark_pending_orphaned(conn, action.id, now);
  };
  const std::string crashed = crashed_mid_resume_answer();
  // Each call the history does not answer yet gets its audit record in the
  // same commit, saying what its answer will say (allowed, result status
  // "error": it may have run); one answered already was audited with its
  // answer. Its note, if its resume had handed it off, goes.
  auto audit = [&crashed](store::OpenStore& open, const store::PendingAction& action) -> Status {
    Result<store::Statement> stmt = open.conn.prepare(
        "SELECT 1 FROM messages WHERE session_id = ?1 AND role = 'tool' AND tool_call_id = ?2");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind_all(action.session_id, action.tool_call_id); !bound) {
      return bound;
    }
    Result<bool> answered = stmt->step();
    if (!answered) return fail(answered.error());
    if (*answered) {
      return store::drop_calls_out(open.conn, action.session_id, {action.tool_call_id});
    }
    records::ToolAuditRecord record = build_answered_call_record(
        approved_call(action), kSourceChat, records::ToolResultStatus::kError, crashed);
    if (Status chained = append_tool_audit_chain(open, std::span(&record, 1)); !chained) {
      return chained;
    }
    return store::drop_calls_out(open.conn, action.session_id, {action.tool_call_id});
  };
  Result<std::vector<store::PendingAction>> orphaned =
      settle_waits(state.store, store::list_unfinished_resumes, orphan, crashed,
                   chat::DoneStatus::kError, audit);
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

void close_answered_waits(const AppState& state) {
  // Start-up runs before anything is served: a session found waiting on
  // nothing still does in its commit. Its approved call's answer is already
  // in its history, so answer_held_call writes nothing for it.
  auto still_waits = [](store::Connection&, const store::PendingAction&) -> Result<bool> {
    return true;
  };
  Result<std::vector<store::PendingAction>> closed =
      settle_waits(state.store, store::list_answered_waits, still_waits,
                   store::kStoppedAfterResumedCallText, chat::DoneStatus::kError);
  if (!closed) {
    print_stderr_line(
        fmt::format("korvend reconcile answered resumes failed: {}", closed.error().message()));
    return;
  }
  std::set<std::string> sessions;
  for (const store::PendingAction& action : *closed) sessions.insert(action.session_id);
  if (sessions.empty()) return;
  print_stderr_line(
      fmt::format("korvend reconcile: {} session(s) closed whose resume stopped after its "
                  "approved call ran",
                  sessions.size()));
}

void expire_stale(const AppState& state) {
  uint64_t ttl = state.config->settings.pending_ttl_seconds;
  if (ttl == 0) return;
  std::int64_t now = now_ms();
  auto stale = [now, ttl](store::Connection& conn) {
    return store::list_stale_pending(conn, now, ttl);
  };
  auto expire = [now](store::Connection& conn, const store::PendingAction& action) {
    return store::mark_pending_expired(conn, action.id, now);
  };
  // The held call will never run: it is answered, so that the stored
  // history stays one a model accepts, and its session no longer waits.
  Result<std::vector<store::PendingAction>> expired = settle_waits(
      state.store, stale, expire, store::kPendingExpiredText, chat::DoneStatus::kAborted);
  if (!expired) {
    print_stderr_line(
        fmt::format("korvend expire stale pending failed: {}", expired.error().message()));
    return;
  }
  if (expired->empty()) return;
  print_stderr_line(
      fmt::format("korvend reconcile: {} stale pending action(s) expired", expired->size()));
}

namespace {

// The `tool_pending` event of a held call, as the run that held it sent it:
// its capability snapshot is the one stored with the call.
nlohmann::json held_call_event(const store::PendingAction& action) {
  nlohmann::json event = session_event_value(
      action.session_id,
      chat::new_tool_pending_event({action.tool_call_id, action.connector_id, action.tool_name},
                                   action.args, {}));
  if (event.contains("provenance")) event["provenance"] = action.capability_snapshot;
  return event;
}

}  // namespace

void close_held_runs(const AppState& state) {
  Result<std::vector<store::PendingAction>> found =
      store::with_connection(state.store, store::list_held_without_close);
  if (!found) {
    print_stderr_line(
        fmt::format("korvend reconcile held calls failed: {}", found.error().message()));
    return;
  }
  std::map<std::string, std::vector<store::PendingAction>> by_session;
  for (store::PendingAction& action : *found) {
    by_session[action.session_id].push_back(std::move(action));
  }
  std::size_t closed_count = 0;
  for (const auto& [session_id, held] : by_session) {
    auto commit = [&](store::OpenStore& open) -> Status {
      store::ClosingDecision decide =
          [&](store::OpenStore& locked) -> Result<std::vector<nlohmann::json>> {
        chat::RunEnd end;
        end.done = chat::DoneStatus::kPending;
        Result<std::vector<nlohmann::json>> closing =
            end_in_commit(locked, session_id, end, /*deleted=*/false);
        if (!closing) return closing;
        std::vector<nlohmann::json> events;
        for (const store::PendingAction& action : held) events.push_back(held_call_event(action));
        std::move(closing->begin(), closing->end(), std::back_inserter(events));
        return events;
      };
      return append_closing(open, session_id, decide);
    };
    if (settle_session(state.store, session_id, commit)) ++closed_count;
  }
  if (closed_count == 0) return;
  print_stderr_line(fmt::format(
      "korvend reconcile: {} session(s) closed whose run the daemon stopped after it held its "
      "calls",
      closed_count));
}

void close_abandoned_runs(const AppState& state) {
  Result<std::vector<std::string>> found =
      store::with_connection(state.store, store::list_abandoned_runs);
  if (!found) {
    print_stderr_line(
        fmt::format("korvend reconcile abandoned runs failed: {}", found.error().message()));
    return;
  }
  std::size_t closed_count = 0;
  for (const std::string& session_id : *found) {
    auto commit = [&](store::OpenStore& open) -> Status {
      store::ClosingDecision decide =
          [&](store::OpenStore& held) -> Result<std::vector<nlohmann::json>> {
        chat::RunEnd end;
        end.done = chat::DoneStatus::kAborted;
        end.errors.push_back(kStoppedMidRunText);
        return end_in_commit(held, session_id, end, /*deleted=*/false);
      };
      return append_closing(open, session_id, decide);
    };
    if (settle_session(state.store, session_id, commit)) ++closed_count;
  }
  if (closed_count == 0) return;
  print_stderr_line(fmt::format(
      "korvend reconcile: {} session(s) closed whose run the daemon stopped", closed_count));
}

}  // namespace korvend::daemon
