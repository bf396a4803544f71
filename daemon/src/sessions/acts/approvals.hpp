// Deciding on a tool call held for approval: the approval scopes and the
// grants they leave, the trading guard, and the resolver behind the approve
// and reject routes, which hands an approved call to the run that executes
// it (resume.hpp).
//
// The resolver may be called from any runtime thread. It holds the store's
// connection only for the decision and its read-back, each grant collection
// only for one insertion, and the run registry only to claim the run slot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/pending.hpp"

namespace korvend::daemon {

class ApprovalGrants;

// How far an approval reaches: this call only, identical calls for the rest
// of the session, every call of the session, identical calls from now on.
enum class ApprovalScope { kOnce, kSession, kSessionAll, kAlways };
constexpr auto json_enum(json::Tag<ApprovalScope>) {
  return json::enum_names<ApprovalScope>("once", "session", "session_all", "always");
}

// A trading action: the snapshot's "risk" is the string "trading_denied", or
// the tool name speaks of trading. Trading actions are approved once only.
bool is_trading_pending_action(const store::PendingAction& action);

// The rule that allows calls identical to the action's (its tool name, its
// arguments as the pattern); nothing for a trading action.
std::optional<settings::ToolAllowRule> always_rule_for_action(const store::PendingAction& action);

// The in-memory grant of scope `session` (the action's rule added to the
// session's list unless an equal rule is there) or `session_all` (the
// session allowed everything). Nothing for other scopes, for a trading
// action, or for an action without a session.
void grant_session_scope(ApprovalGrants& grants, const store::PendingAction& action,
                         ApprovalScope scope);

// The answer of an approve or reject route.
// The audit payload of a pending action's transition that carries a reason:
// the row's ids and the status it reached.
nlohmann::json reasoned_transition(const store::PendingAction& action, std::string status,
                                   std::string reason);

// Appends a transition's payload to the audit chain (stream
// "pending_action_transition"), on the connection of the transaction that
// makes the transition.
Status audit_transition(store::OpenStore& open, const nlohmann::json& payload);

struct PendingResolution {
  int status = 200;
  nlohmann::json body;
};

// Approves the action with the scope, or rejects it when there is no scope:
//   500 {"error", "ok": false} when the store fails;
//   404 "pending action not found or already resolved" when no row with
//     this id still awaits a decision;
//   410 {"error": "pending_expired", "item", "ok": false} for an approval of
//     an action older than the pending time-to-live of settings.json;
//   200 {"item", "ok": true} for a rejection (the session aborted, its
//     stream told, the call answered "pending action rejected" in the
//     history);
//   409 {"error": "session_busy", "item", "ok": false, "run_id"} when the
//     session runs something else: the action awaits a decision again, the
//     grants of the scope stay;
//   200 {"item", "ok": true, "resumed": true} once the resume of the
//     approved call is launched.
// An "always" approval stores its rule in the decision's commit, owed to
// settings.json (outbox/outbox.hpp), and writes it there after the commit;
// a rule that cannot be written then stays owed (written at the next
// "always" approval or the next start) and the 200 names why in
// "rule_owed". A settings.json that cannot take a rule as it stands (it
// does not read as settings) answers 500 "the approval's rule could not be
// saved: <reason>" and decides nothing. The decision and its rule are
// stored both or neither.
// Each transition is appended to the audit chain on stream
// "pending_action_transition".
boost::asio::awaitable<PendingResolution> resolve_pending_action(
    const AppState& state, std::string pending_id, std::optional<ApprovalScope> scope);

// The actions that await a decision, oldest first.
boost::asio::awaitable<Result<std::vector<store::PendingAction>>> list_awaiting_actions(
    const AppState& state);

}  // namespace korvend::daemon
