/*
 * Settles tool calls that are held for a decision. The decision is first written to the action's
 * row and audited; a rejection then closes the held call and the session's run, while an approval
 * records how far it reaches, reserves the session and starts the resumed run in the background.
 * If the session is already taken, the approval is turned back into a waiting one. Store and
 * settings file work goes through run_blocking, and the callables passed to it capture by
 * reference, which holds because the coroutine awaits each one before its locals go.
 */
#include "daemon/src/sessions/approvals.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "core/src/planner/trade_intent.hpp"
#include "core/src/tools/tool_policy.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/pending_action_value.hpp"
#include "daemon/src/sessions/resume.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/service.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {

namespace {

constexpr char kApprovalsLogTarget[] = "korvend_daemon::sessions::approvals";
constexpr char kTransitionStream[] = "pending_action_transition";
// One text for both cases, as the store's empty result does not tell them apart.
constexpr char kNotFound[] = "pending action not found or already resolved";

bool has_equal_rule(const std::vector<settings::ToolAllowRule>& rules,
                    const settings::ToolAllowRule& rule) {
  return std::any_of(rules.begin(), rules.end(), [&rule](const settings::ToolAllowRule& listed) {
    return tools::tool_allow_rules_equal(listed, rule);
  });
}

// The audit payload of a transition that carries a reason: the row's ids
// and the status it reached.
nlohmann::json reasoned_transition(const store::PendingAction& action, std::string status,
                                   std::string reason) {
  return {{"id", action.id},
          {"session_id", action.session_id},
          {"tool_name", action.tool_name},
          {"status", std::move(status)},
          {"reason", std::move(reason)}};
}

// The payload of a plain decision. The status is the text held in the row, and the call, connector
// and source ids are added, which the payload with a reason leaves out.
nlohmann::json decided_transition(const store::PendingAction& action) {
  return {{"id", action.id},
          {"session_id", action.session_id},
          {"tool_call_id", action.tool_call_id},
          {"connector_id", action.connector_id},
          {"tool_name", action.tool_name},
          {"source", action.source},
          {"status", action.stored_status}};
}

// Returns nothing, so the outcome of the append does not reach the caller and the decision goes
// on. The payload is taken by value to live in this coroutine until the append is done.
boost::asio::awaitable<void> audit_transition(const AppState& state, nlohmann::json payload) {
  const store::Store& store = state.store;
  auto append = [&store, &payload] {
    append_audit_chain_or_log(store, kTransitionStream, payload);
  };
  co_await run_blocking(std::move(append));
}

// Answers the held call in the session's history: it will never run.
boost::asio::awaitable<void> answer_unrun_call(const AppState& state,
                                               const store::PendingAction& action,
                                               std::string_view text) {
  // An action without a session has no history to write the answer into.
  if (action.session_id.empty()) co_return;
  const store::Store& store = state.store;
  auto write = [&store, &action, text] { store::write_orphan_tool_result(store, action, text); };
  co_await run_blocking(std::move(write));
}

// The time-to-live of settings.json as it is now; the start-up copy when the
// file does not read.
std::uint64_t current_pending_ttl(const DaemonConfig& config) {
  Result<nlohmann::json> document = settings::read_settings_json(config.data_dir);
  if (!document) return config.settings.pending_ttl_seconds;
  return settings::agent_settings_from_json(*document).pending_ttl_seconds;
}

PendingResolution answer(int status, nlohmann::json body) { return {status, std::move(body)}; }

PendingResolution failure(int status, std::string error) {
  return answer(status, {{"ok", false}, {"error", std::move(error)}});
}

// Closes a rejected action in order: the held call is answered in the history, the session becomes
// "aborted", then the error event goes out ahead of the `done` event. The result is 200 because
// the rejection itself succeeded; an action without a session skips the status and the events.
boost::asio::awaitable<PendingResolution> finish_rejection(const AppState& state,
                                                           store::PendingAction action) {
  co_await answer_unrun_call(state, action, store::kPendingRejectedText);
  const std::string& session_id = action.session_id;
  if (!session_id.empty()) {
    // A failed status write does not change the answer.
    Status written = co_await set_session_status(state, session_id, "aborted");
    warn_if_write_failed(written, "set_session_status", session_id);
    co_await publish_session_event(
        state, session_id,
        session_event_value(session_id, chat::new_error_event(store::kPendingRejectedText)));
    co_await publish_session_event(state, session_id,
                                   done_event_value(session_id, DoneStatus::kAborted));
  }
  co_return answer(200, {{"ok", true}, {"item", pending_action_to_value(action)}});
}

boost::asio::awaitable<void> apply_scope(const AppState& state, const store::PendingAction& action,
                                         ApprovalScope scope) {
  // The other scopes go to the grants object, where a scope that is neither kSession nor
  // kSessionAll changes nothing.
  if (scope != ApprovalScope::kAlways) {
    grant_session_scope(*state.grants, action, scope);
    co_return;
  }
  std::optional<settings::ToolAllowRule> rule = always_rule_for_action(action);
  // A trading action gives no rule: this one call stays approved, but nothing lasting is written.
  if (!rule) co_return;
  const std::filesystem::path& data_dir = state.config->data_dir;
  auto persist = [&data_dir, &rule] { return persist_always_rule(data_dir, *rule); };
  Status persisted = co_await run_blocking(std::move(persist));
  // A failed write is logged and not returned, so the approved call still goes ahead.
  if (!persisted) {
    log::warn(kApprovalsLogTarget, "failed to persist always approval allow rule",
              {{"error", persisted.error().message()}});
  }
}

// The session runs something else: the approval cannot start its run, so
// the action goes back to awaiting a decision instead of waiting "approved"
// for a resume that never comes.
boost::asio::awaitable<PendingResolution> refuse_busy(const AppState& state,
                                                      store::PendingAction action,
                                                      std::string run_id) {
  const store::Store& store = state.store;
  std::int64_t now = now_ms();
  auto reopen = [&store, &action, now] {
    return store::reopen_approved_pending(store, action.id, now);
  };
  // Three outcomes share the 409 below: an error is logged, false leaves the action as it was
  // passed in, and true means the row was reopened.
  Result<bool> reopened = co_await run_blocking(std::move(reopen));
  if (!reopened) {
    log::warn(kApprovalsLogTarget, "approved pending action could not await approval again",
              {{"pending_id", action.id}, {"error", reopened.error().message()}});
  } else if (*reopened) {
    // Brings the local copy in line with the reopened row, so that the audit record and the
    // returned item show "pending" without reading the row again.
    action.status = store::PendingStatus::kPending;
    action.stored_status = "pending";
    action.updated_at_ms = now;
    co_await audit_transition(state, reasoned_transition(action, "pending", "session_busy"));
  }
  co_return answer(409, {{"ok", false},
                         {"error", "session_busy"},
                         {"run_id", std::move(run_id)},
                         {"item", pending_action_to_value(action)}});
}

}  // namespace

// Either sign is enough: a "trading_denied" risk in the capability snapshot or a trade intent's
// tool name. The type checks come before the reads, so a snapshot that is no object, or a risk
// that is no string, falls through to the name.
bool is_trading_pending_action(const store::PendingAction& action) {
  const nlohmann::json& snapshot = action.capability_snapshot;
  if (snapshot.is_object()) {
    auto risk = snapshot.find("risk");
    if (risk != snapshot.end() && risk->is_string() && *risk == "trading_denied") return true;
  }
  return planner::is_trade_intent(action.tool_name);
}

// Builds a rule from the action's own tool name and args. Both the session rule and the persisted
// rule come from here, so refusing trading actions at this point keeps them out of both.
std::optional<settings::ToolAllowRule> always_rule_for_action(const store::PendingAction& action) {
  if (is_trading_pending_action(action)) return std::nullopt;
  return settings::ToolAllowRule{.tool_name = action.tool_name, .args_pattern = action.args};
}

// kSession adds one rule for this tool and its args; kSessionAll allows everything in the session.
// A trading action can set off neither, and without a session id there is nothing to attach a
// grant to.
void grant_session_scope(ApprovalGrants& grants, const store::PendingAction& action,
                         ApprovalScope scope) {
  if (action.session_id.empty()) return;
  if (scope == ApprovalScope::kSession) {
    std::optional<settings::ToolAllowRule> rule = always_rule_for_action(action);
    if (!rule) return;
    grants.grant_rule(action.session_id, std::move(*rule));
  } else if (scope == ApprovalScope::kSessionAll) {
    if (is_trading_pending_action(action)) return;
    grants.set_allow_all(action.session_id, true);
  }
}

// Adds the rule to the "agent" part of settings.json and keeps the document's other members. A
// rule that is already listed counts as success.
Status persist_always_rule(const std::filesystem::path& data_dir,
                           const settings::ToolAllowRule& rule) {
  // Set by the callback to tell "nothing to add" from a real failure, since both leave it as an
  // error.
  bool listed = false;
  Result<nlohmann::json> written = settings::update_settings_file(
      data_dir, [&](nlohmann::json document) -> Result<nlohmann::json> {
        if (document.is_null()) document = nlohmann::json::object();
        // Stops on an array or a plain value instead of replacing what the file holds.
        if (!document.is_object()) return fail("settings.json does not hold a JSON object");
        settings::AgentSettings agent;
        // A missing or null "agent" starts from default settings. One that does not read is an
        // error, because going on would overwrite the user's settings with defaults.
        if (auto it = document.find("agent"); it != document.end() && !it->is_null()) {
          Result<settings::AgentSettings> read = settings::read_agent_settings(*it);
          if (!read) return fail(read.error());
          agent = std::move(*read);
        }
        if (has_equal_rule(agent.permission_allow_rules, rule)) {
          listed = true;
          // Failing is how the callback leaves the update without handing back a document; the
          // flag turns this into success below.
          return fail("rule already listed");
        }
        agent.permission_allow_rules.push_back(rule);
        document["agent"] = settings::agent_settings_to_json(agent);
        return document;
      });
  if (!written && !listed) return fail(written.error());
  return {};
}

// Settles one action: no scope means reject, a scope means approve with that reach. The row is
// decided before anything else happens, so a later decision on the same id ends at the 404 and
// starts no second run.
boost::asio::awaitable<PendingResolution> resolve_pending_action(
    const AppState& state, std::string pending_id, std::optional<ApprovalScope> scope) {
  std::int64_t now = now_ms();
  const store::Store& store = state.store;
  const DaemonConfig& config = *state.config;
  auto decide = [&] {
    if (!scope) return store::reject_pending_row(store, pending_id, now);
    // The time-to-live is read inside the callable because it opens the settings file, which
    // belongs with the blocking work.
    return store::approve_pending_row(store, pending_id, now, current_pending_ttl(config));
  };
  Result<std::optional<store::PendingAction>> decided = co_await run_blocking(std::move(decide));
  if (!decided) co_return failure(500, decided.error().message());
  if (!*decided) co_return failure(404, kNotFound);
  store::PendingAction action = std::move(**decided);

  // An approval can come too late: the row comes back expired, the held call is answered as such
  // and the caller gets 410. A rejection does not enter this branch.
  if (scope && action.status == store::PendingStatus::kExpired) {
    co_await audit_transition(state, reasoned_transition(action, "expired", "ttl_expired"));
    co_await answer_unrun_call(state, action, store::kPendingExpiredText);
    co_return answer(
        410,
        {{"ok", false}, {"error", "pending_expired"}, {"item", pending_action_to_value(action)}});
  }
  // Placed after the expiry branch, so that an expired action gets one audit record and not two.
  co_await audit_transition(state, decided_transition(action));
  if (!scope) co_return co_await finish_rejection(state, std::move(action));

  // Applied before the run is started, so the grant is in place when the resumed run goes on to
  // further tool calls.
  co_await apply_scope(state, action, *scope);
  // The session is reserved before the resume is spawned, and the reservation is handed to it; a
  // busy session sends the action back to waiting.
  std::variant<SessionRunReservation, SessionBusy> reserved =
      co_await reserve_session_run(state, action.session_id);
  if (auto* busy = std::get_if<SessionBusy>(&reserved)) {
    co_return co_await refuse_busy(state, std::move(action), std::move(busy->run_id));
  }
  // The item and the session id are copied before the action is moved. Reading action.session_id
  // within the spawn call could otherwise happen after the move, as the order of arguments is not
  // fixed.
  nlohmann::json item = pending_action_to_value(action);
  std::string session_id = action.session_id;
  // Not awaited: the 200 says that the resume was started, and how the run ends is not part of
  // this answer.
  spawn(run_approved_resume(state, std::move(action), std::move(session_id),
                            std::get<SessionRunReservation>(std::move(reserved))),
        "approved resume");
  co_return answer(200, {{"ok", true}, {"item", std::move(item)}, {"resumed", true}});
}

// A store error goes back to the caller as it is, without being turned into a status and body.
boost::asio::awaitable<Result<std::vector<store::PendingAction>>> list_awaiting_actions(
    const AppState& state) {
  const store::Store& store = state.store;
  auto list = [&store] { return store::list_pending_actions(store); };
  co_return co_await run_blocking(std::move(list));
}

}  // namespace korvend::daemon
