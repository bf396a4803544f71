#include "daemon/src/sessions/acts/approvals.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <variant>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/log.hpp"
#include "core/src/planner/trade_intent.hpp"
#include "core/src/tools/tool_policy.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/outbox/outbox.hpp"
#include "daemon/src/sessions/acts/pending_action_value.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/resume.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {

namespace {
constexpr char kTransitionStream[] = "pending_action_transition";
}  // namespace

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

// The audit row of a transition, on the connection of the transaction
// that makes it.
Status audit_transition(store::OpenStore& open, const nlohmann::json& payload) {
  Result<std::vector<AuditChainEntry>> appended =
      append_audit_chain_batch(open, kTransitionStream, std::span(&payload, 1));
  if (!appended) return fail(appended.error());
  return {};
}

namespace {

constexpr char kApprovalsLogTarget[] = "korvend_daemon::sessions::approvals";
constexpr char kNotFound[] = "pending action not found or already resolved";

nlohmann::json decided_transition(const store::PendingAction& action) {
  return {{"id", action.id},
          {"session_id", action.session_id},
          {"tool_call_id", action.tool_call_id},
          {"connector_id", action.connector_id},
          {"tool_name", action.tool_name},
          {"source", action.source},
          {"status", action.stored_status}};
}

// The time-to-live of settings.json as it is now; the start-up copy when the
// file does not read. Blocks on the file.
std::uint64_t current_pending_ttl(const DaemonConfig& config) {
  Result<nlohmann::json> document = settings::read_settings_json(config.data_dir);
  if (!document) return config.settings.pending_ttl_seconds;
  return settings::agent_settings_from_json(*document).pending_ttl_seconds;
}

// When a decision is made: the clock and the time-to-live of settings.json
// as they are then.
struct DecisionTime {
  std::int64_t now = 0;
  std::uint64_t ttl = 0;
};

// The decision's time, read on the blocking pool: the step that takes it
// holds its session's turn, and settings.json is a file.
boost::asio::awaitable<DecisionTime> decision_time(const DaemonConfig& config) {
  auto read = [&config] { return DecisionTime{now_ms(), current_pending_ttl(config)}; };
  co_return co_await run_blocking(std::move(read));
}

// True when a decision at `at` finds the action past its time to live.
bool expires_at(const store::PendingAction& action, DecisionTime at) {
  return at.ttl != 0 && action.created_at_ms < store::pending_expiry_cutoff(at.now, at.ttl);
}

PendingResolution answer(int status, nlohmann::json body) { return {status, std::move(body)}; }

PendingResolution failure(int status, std::string error) {
  return answer(status, {{"ok", false}, {"error", std::move(error)}});
}

// What the decision's commit found.
struct Decided {
  std::optional<store::PendingAction> action;  // none: no row awaits a decision
  std::optional<std::int64_t> rule_row;        // the outbox row of an `always` rule
};

// Decides the action (`decide` on the held connection: the conditional
// UPDATE and its read-back), with its audit row and, when the held call
// will never run (rejected or expired), its synthetic answer. In a step of
// the session's queue. With no run current (`ends_wait`), the decision ends
// the session's wait in the same commit (the status "aborted", an `error`
// event with the call's answer and `done` "aborted") when it rejected or
// expired the call; an approval ends nothing, and a decision that lost the
// call stores nothing. With another run current, or on an action of no
// session, the decision, its audit row and the call's answer are committed
// alone (no status, no events). The store's failure is returned and leaves
// nothing written.
boost::asio::awaitable<Result<Decided>> commit_decision(
    const AppState& state, const store::PendingAction& seen, bool ends_wait,
    std::function<Result<std::optional<store::PendingAction>>(store::Connection&)> decide,
    std::optional<settings::ToolAllowRule> rule = std::nullopt) {
  Decided decided;
  // Part of the closing commit, which may run twice: each try starts afresh.
  auto write = [&decided, &decide, &rule](store::OpenStore& open, chat::RunEnd& end) -> Status {
    decided.action.reset();
    decided.rule_row.reset();
    Result<std::optional<store::PendingAction>> row = decide(open.conn);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    decided.action = std::move(**row);
    const store::PendingAction& action = *decided.action;
    bool expired = action.status == store::PendingStatus::kExpired;
    nlohmann::json payload = expired ? reasoned_transition(action, "expired", "ttl_expired")
                                     : decided_transition(action);
    if (Status audited = audit_transition(open, payload); !audited) return audited;
    // An "always" approval owes its rule to settings.json: stored with the
    // decision, written after the commit (outbox/outbox.hpp).
    if (action.status == store::PendingStatus::kApproved && rule) {
      Result<std::int64_t> owed = owe_always_rule(open, *rule);
      if (!owed) return fail(std::move(owed.error()));
      decided.rule_row = *owed;
    }
    if (action.status == store::PendingStatus::kApproved || action.session_id.empty()) return {};
    const char* text = expired ? store::kPendingExpiredText : store::kPendingRejectedText;
    end.errors = {text};
    return answer_held_call(open.conn, action, text);
  };
  Status committed;
  if (!ends_wait || seen.session_id.empty()) {
    auto alone = [&write](store::OpenStore& open) -> Status {
      Result<store::Transaction> tx = store::Transaction::begin(open.conn);
      if (!tx) return fail(tx.error());
      chat::RunEnd unused;
      if (Status written = write(open, unused); !written) return written;
      return tx->commit();
    };
    committed = co_await store::run_short_write(state.store, std::move(alone));
  } else {
    // The decision ends the session's wait when it rejected or expired the
    // call; an approval, or a decision that lost the call, ends nothing.
    SessionClosing closing;
    closing.end.done = DoneStatus::kAborted;
    closing.end.errors.push_back(store::kPendingRejectedText);
    closing.closer = Closer::kFromOutside;
    closing.also = [&decided, &write](store::OpenStore& open, chat::RunEnd& end) -> Result<bool> {
      if (Status written = write(open, end); !written) return fail(std::move(written.error()));
      return decided.action && decided.action->status != store::PendingStatus::kApproved;
    };
    committed = co_await close_in_step(state, seen.session_id, std::move(closing));
  }
  if (!committed) co_return fail(std::move(committed.error()));
  co_return decided;
}

// Whether settings.json can take the "always" rule of an approval about to
// be committed: a file that does not read as settings would leave the rule
// owed for good. Read on the blocking pool.
boost::asio::awaitable<Status> rule_can_be_saved(const AppState& state) {
  const std::filesystem::path& data_dir = state.config->data_dir;
  auto check = [&data_dir] { return settings_can_take_rule(data_dir); };
  Status takes = co_await run_blocking(std::move(check));
  if (!takes) {
    log::warn(kApprovalsLogTarget, "failed to persist always approval allow rule",
              {{"error", takes.error().message()}});
  }
  co_return takes;
}

// Writes the rules the outbox holds (this approval's, row `rule_row`,
// among them) after the decision's commit. What cannot be written stays
// owed: it is written at the next "always" approval or the next start. The
// reason, when this approval's rule could not be written to the file (not
// when only its row could not be dropped: the rule is in the file then).
boost::asio::awaitable<std::optional<std::string>> save_owed_rules(const AppState& state,
                                                                   std::int64_t rule_row) {
  CarriedOut carried = co_await carry_out_owed(state);
  auto left = carried.left_owed.find(rule_row);
  if (left != carried.left_owed.end()) {
    log::warn(kApprovalsLogTarget, "an always approval's allow rule is owed to settings.json",
              {{"error", left->second.message()}});
    co_return left->second.message();
  }
  if (!carried.status) {
    log::warn(kApprovalsLogTarget, "owed effects are left after an always approval",
              {{"error", carried.status.error().message()}});
  }
  co_return std::nullopt;
}

// True when the rejected action's call was answered as superseded by a
// message posted to its session.
boost::asio::awaitable<bool> superseded(const AppState& state, const store::PendingAction& action) {
  const store::Store& store = state.store;
  auto load = [&store, &action] {
    return store::load_tool_answer(store, action.session_id, action.tool_call_id);
  };
  Result<std::optional<std::string>> stored = co_await run_blocking(std::move(load));
  if (!stored || !*stored) co_return false;
  co_return **stored == store::synthetic_tool_result_json(store::kPendingSupersededText);
}

// The action as it stands, when it awaits a decision; else the answer a
// decision on it gets: 500 when it does not read, 404 with the reason when
// a message superseded its call, else 404.
boost::asio::awaitable<std::variant<store::PendingAction, PendingResolution>> load_awaiting(
    const AppState& state, const std::string& pending_id) {
  const store::Store& store = state.store;
  auto load = [&store, &pending_id] { return store::load_pending_action(store, pending_id); };
  Result<std::optional<store::PendingAction>> row = co_await run_blocking(std::move(load));
  if (!row) co_return failure(500, row.error().message());
  if (*row && (**row).status == store::PendingStatus::kRejected &&
      co_await superseded(state, **row)) {
    co_return failure(404, store::kPendingSupersededText);
  }
  if (!*row || !store::awaits_decision(**row)) co_return failure(404, kNotFound);
  co_return std::move(**row);
}

// Takes the mark of an approval under way off its call when it is dropped.
class ApprovalUnderWay {
 public:
  ApprovalUnderWay(ApprovalGrants& grants, std::string pending_id)
      : grants_(grants), pending_id_(std::move(pending_id)) {}
  ApprovalUnderWay(const ApprovalUnderWay&) = delete;
  ApprovalUnderWay& operator=(const ApprovalUnderWay&) = delete;
  ~ApprovalUnderWay() { grants_.end_approval(pending_id_); }

 private:
  ApprovalGrants& grants_;
  std::string pending_id_;
};

}  // namespace

bool is_trading_pending_action(const store::PendingAction& action) {
  const nlohmann::json& snapshot = action.capability_snapshot;
  if (snapshot.is_object()) {
    auto risk = snapshot.find("risk");
    if (risk != snapshot.end() && risk->is_string() && *risk == "trading_denied") return true;
  }
  return planner::is_trade_intent(action.tool_name);
}

std::optional<settings::ToolAllowRule> always_rule_for_action(const store::PendingAction& action) {
  if (is_trading_pending_action(action)) return std::nullopt;
  return settings::ToolAllowRule{.tool_name = action.tool_name, .args_pattern = action.args};
}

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

boost::asio::awaitable<PendingResolution> resolve_pending_action(
    const AppState& state, std::string pending_id, std::optional<ApprovalScope> scope) {
  // The row as it stands names the session whose wait a decision may end.
  std::variant<store::PendingAction, PendingResolution> loaded =
      co_await load_awaiting(state, pending_id);
  if (auto* refused = std::get_if<PendingResolution>(&loaded)) co_return std::move(*refused);
  const std::string session_id = std::get<store::PendingAction>(loaded).session_id;
  // Of two approvals of one call at once, the one that comes second finds
  // the first deciding it and is told the call is resolved.
  std::optional<ApprovalUnderWay> under_way;
  if (scope) {
    if (!state.grants->begin_approval(pending_id)) co_return failure(404, kNotFound);
    under_way.emplace(*state.grants, pending_id);
  }
  // The decision's time is taken in its step, right before its commit: a
  // call whose time to live ran out while the step waited for its turn is
  // expired, not approved, and the decision is stamped when it is made.
  auto decide_at = [&pending_id, &scope](DecisionTime at) {
    return [&pending_id, &scope, at](store::Connection& conn) {
      if (!scope) return store::reject_pending_row(conn, pending_id, at.now);
      return store::approve_pending_row(conn, pending_id, at.now, at.ttl);
    };
  };

  PendingResolution out;
  // The answer of a committed decision: 500, 404, 410 or a rejection's 200.
  // True when it approved the call.
  auto answer_decided = [&out, &scope](Result<Decided>& decided) {
    if (!decided) {
      out = failure(500, "the decision could not be stored: " + decided.error().message());
    } else if (!decided->action) {
      out = failure(404, kNotFound);
    } else if (decided->action->status == store::PendingStatus::kExpired) {
      out = answer(410, {{"ok", false},
                         {"error", "pending_expired"},
                         {"item", pending_action_to_value(*decided->action)}});
    } else if (!scope) {
      out = answer(200, {{"ok", true}, {"item", pending_action_to_value(*decided->action)}});
    } else {
      return true;
    }
    return false;
  };
  // One step of the session's queue: the row, the current run and the time
  // are read where the decision is committed.
  auto step = [&]() -> boost::asio::awaitable<void> {
    std::variant<store::PendingAction, PendingResolution> now =
        co_await load_awaiting(state, pending_id);
    if (auto* refused = std::get_if<PendingResolution>(&now)) {
      out = std::move(*refused);
      co_return;
    }
    const store::PendingAction& seen = std::get<store::PendingAction>(now);
    std::optional<std::string> running = co_await current_run(state, session_id);
    DecisionTime at = co_await decision_time(*state.config);
    if (running) {
      // Another run holds the session: an approval cannot start its run,
      // so it decides nothing (a call past its time to live is still
      // stored expired); a rejection is committed alone.
      if (scope && !expires_at(seen, at)) {
        out = answer(409, {{"ok", false},
                           {"error", "session_busy"},
                           {"run_id", *running},
                           {"item", pending_action_to_value(seen)}});
        co_return;
      }
      Result<Decided> decided =
          co_await commit_decision(state, seen, /*ends_wait=*/false, decide_at(at));
      (void)answer_decided(decided);
      co_return;
    }
    // An approval's resume takes the slot in the same step.
    std::optional<SessionRunReservation> slot;
    if (scope) {
      std::variant<SessionRunReservation, SessionBusy> reserved =
          co_await reserve_session_run(state, session_id);
      if (auto* taken = std::get_if<SessionRunReservation>(&reserved))
        slot.emplace(std::move(*taken));
    }
    // An "always" approval stores its rule with the decision, owed to
    // settings.json, which gets it after the commit: the decision and its
    // rule are stored both or neither, and nothing is taken back. A file
    // that cannot take a rule as it stands decides nothing. A call that will
    // expire gets no rule.
    std::optional<settings::ToolAllowRule> rule;
    if (scope == ApprovalScope::kAlways && !expires_at(seen, at)) {
      rule = always_rule_for_action(seen);
      if (rule) {
        if (Status takes = co_await rule_can_be_saved(state); !takes) {
          if (slot) co_await slot->release();
          out = failure(500, "the approval's rule could not be saved: " + takes.error().message());
          co_return;
        }
      }
    }
    Result<Decided> decided =
        co_await commit_decision(state, seen, /*ends_wait=*/true, decide_at(at), rule);
    if (!answer_decided(decided)) {
      if (slot) co_await slot->release();
      co_return;
    }
    crash_point("approval.decided");
    std::optional<std::string> rule_owed;
    if (decided->rule_row) rule_owed = co_await save_owed_rules(state, *decided->rule_row);
    store::PendingAction action = std::move(*decided->action);
    grant_session_scope(*state.grants, action, *scope);
    nlohmann::json item = pending_action_to_value(action);
    if (slot) {
      spawn(run_approved_resume(state, std::move(action), session_id, std::move(*slot)),
            "approved resume");
    }
    out = answer(200, {{"ok", true}, {"item", std::move(item)}, {"resumed", slot.has_value()}});
    if (rule_owed) out.body["rule_owed"] = std::move(*rule_owed);
  };
  co_await in_session_step(state, session_id, std::move(step));
  co_return out;
}

boost::asio::awaitable<Result<std::vector<store::PendingAction>>> list_awaiting_actions(
    const AppState& state) {
  const store::Store& store = state.store;
  auto list = [&store] { return store::list_pending_actions(store); };
  co_return co_await run_blocking(std::move(list));
}

}  // namespace korvend::daemon
