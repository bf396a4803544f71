// Pending actions: tool calls held for approval, as stored in
// `pending_actions`, their row reader and the start-up repairs of the table.
//
// PendingAction is a plain value. The store operations lock the store's
// connection for their statements only (see store.hpp); they block.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

enum class PendingStatus {
  kPending,
  kApproved,
  kRejected,
  kExecuting,
  kExecuted,
  kOrphaned,
  kExpired,
};

// The status word: pending, approved, rejected, executing, executed,
// orphaned, expired.
std::string_view pending_status_name(PendingStatus status);
// Exact, case-sensitive match of the seven words; any other text is pending.
PendingStatus pending_status_from_text(std::string_view text);

struct PendingAction {
  std::string id;
  std::string session_id;
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  // "rule" or "chat", derived from the row (see map_pending_action_row).
  std::string source;
  // Parsed capability_json; text that does not parse reads as {"raw": text}.
  nlohmann::json capability_snapshot;
  // Parsed args_json; text that does not parse reads as null.
  nlohmann::json args;
  PendingStatus status = PendingStatus::kPending;
  // The status text exactly as stored. `status` reads an unknown text as
  // pending for listing; only this text decides whether the action may be
  // approved, rejected or resumed (see awaits_decision).
  std::string stored_status;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

// What answers a held call that will never run, in the stored history and
// on the session's stream.
inline constexpr char kPendingRejectedText[] = "pending action rejected";
inline constexpr char kPendingExpiredText[] = "pending action expired";
// What answers a held call whose wait a message posted to its session ended.
inline constexpr char kPendingSupersededText[] =
    "pending action rejected: a new message was posted to the session";

// What ends the wait of a session whose approved call ran, and was
// answered, when a crash stopped its resume before the run's close.
inline constexpr char kStoppedAfterResumedCallText[] =
    "daemon stopped mid-resume: the approved call ran and its result is kept";

// The eleven columns every pending-action query selects first, in order.
inline constexpr std::string_view kPendingActionColumns =
    "id, session_id, tool_call_id, connector_id, tool_name, capability_json, args_json, source, "
    "status, created_at_ms, updated_at_ms";

// Reads the eleven columns of the current row; columns after them are
// ignored. The source is "rule" when the session id is empty, the stored
// source is exactly "rule" or the tool name begins with "rule:", else "chat".
Result<PendingAction> map_pending_action_row(const Statement& row);
Result<std::optional<PendingAction>> next_pending_action_row(Statement& stmt);

// True only when the stored status text is exactly "pending". Approval,
// rejection and resume act on nothing else: a row whose status was written
// by a newer or broken writer ("cancelled", "EXPIRED") lists as pending but
// must not be executed on its behalf.
bool awaits_decision(const PendingAction& action);

// A held call as a run stores it: status "pending", created and updated at
// `created_at_ms`.
struct NewPendingAction {
  std::string id;
  std::string session_id;
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  std::string capability_json;
  std::string args_json;
  std::string source;
  std::int64_t created_at_ms = 0;
};
Status insert_pending_action(const Store& store, const NewPendingAction& action);
// The same on an open store whose connection the caller holds (inside the
// caller's transaction, when it has one).
Status insert_pending_action(OpenStore& open, const NewPendingAction& action);

// The tool call ids of the session's actions that still await their call's
// answer: held ("pending"), "approved" or "executing".
Result<std::set<std::string>> awaiting_call_ids(Connection& conn, std::string_view session_id);

// True when one of the session's actions awaits its call's answer (as above).
Result<bool> session_awaits_answer(const Store& store, std::string_view session_id);

// Every action whose stored status is exactly "pending", oldest first.
Result<std::vector<PendingAction>> list_pending_actions(const Store& store);

// The action with this id (the eleven columns and the two execution times,
// which the reader ignores), or nothing when there is no such row.
Result<std::optional<PendingAction>> load_pending_action(const Store& store, std::string_view id);

// Start-up repair of a crash: selects the actions left "approved" or
// "executing" (in the order the database returns them), then marks every
// such row "orphaned" with updated_at_ms = now_ms. Returns the selected
// actions as they were before the update.
Result<std::vector<PendingAction>> reconcile_orphaned_pending(const Store& store,
                                                              std::int64_t now_ms);
Result<std::vector<PendingAction>> reconcile_orphaned_pending(Connection& conn,
                                                              std::int64_t now_ms);

// Marks "expired" every "pending" row created before now_ms - ttl_seconds *
// 1000 (the cutoff saturates at the smallest 64-bit value) and returns the
// rows it changed, as they are afterwards. A ttl of 0 turns expiry off:
// nothing is touched.
Result<std::vector<PendingAction>> expire_stale_pending(const Store& store, std::int64_t now_ms,
                                                        std::uint64_t ttl_seconds);
Result<std::vector<PendingAction>> expire_stale_pending(Connection& conn, std::int64_t now_ms,
                                                        std::uint64_t ttl_seconds);

// Marks "rejected" (updated at now_ms) every action of the session whose
// stored status is exactly "pending"; returns the rows it changed, as they
// are afterwards.
Result<std::vector<PendingAction>> reject_session_pending(const Store& store,
                                                          std::string_view session_id,
                                                          std::int64_t now_ms);
Result<std::vector<PendingAction>> reject_session_pending(Connection& conn,
                                                          std::string_view session_id,
                                                          std::int64_t now_ms);

// The decision on one action, each a conditional UPDATE of a row whose
// stored status is exactly "pending" followed by the read-back of the row,
// both under one hold of the connection. Nothing when no row changed (no
// such id, or the action was already decided).
//
// Rejection: "rejected". Approval with a ttl: "expired" when the row was
// created before now_ms - ttl_seconds * 1000 (saturating), else "approved";
// approval with a ttl of 0: "approved", whatever the row's age.
Result<std::optional<PendingAction>> reject_pending_row(const Store& store, std::string_view id,
                                                        std::int64_t now_ms);
Result<std::optional<PendingAction>> approve_pending_row(const Store& store, std::string_view id,
                                                         std::int64_t now_ms,
                                                         std::uint64_t ttl_seconds);
// The same on a connection the caller holds (inside its transaction).
Result<std::optional<PendingAction>> reject_pending_row(Connection& conn, std::string_view id,
                                                        std::int64_t now_ms);
Result<std::optional<PendingAction>> approve_pending_row(Connection& conn, std::string_view id,
                                                         std::int64_t now_ms,
                                                         std::uint64_t ttl_seconds);

// The transitions of an approved action; each changes the row only from the
// named status and answers whether it did.
//   approved -> executing (sets exec_started_at_ms)
//   executing -> executed (sets exec_finished_at_ms)
//   approved or executing -> orphaned
Result<bool> mark_pending_executing(const Store& store, std::string_view id, std::int64_t now_ms);
Result<bool> mark_pending_executed(const Store& store, std::string_view id, std::int64_t now_ms);
// The same on an open store whose connection the caller holds (inside the
// caller's transaction, when it has one).
Result<bool> mark_pending_executed(OpenStore& open, std::string_view id, std::int64_t now_ms);
Result<bool> mark_pending_orphaned(const Store& store, std::string_view id, std::int64_t now_ms);
// Marks "expired" the action whose stored status is exactly "pending"; true
// when it changed.
Result<bool> mark_pending_expired(Connection& conn, std::string_view id, std::int64_t now_ms);

// The actions a resume left unfinished ("approved" or "executing"), oldest
// first.
Result<std::vector<PendingAction>> list_unfinished_resumes(Connection& conn);
// The "executed" actions of the sessions stored "pending" that hold no call
// awaiting a decision or a resume: what a crash leaves when it stops an
// approved call's resume after the call ran and its answer was stored, but
// before the run's close. Oldest first.
Result<std::vector<PendingAction>> list_answered_waits(Connection& conn);
// The calls held (stored "pending") by the sessions stored "open": what an
// older daemon left when it stopped after a run stored its held calls and
// before that run's close (its status and its `done` are one commit, so no
// `done` followed them). Oldest first.
Result<std::vector<PendingAction>> list_held_without_close(Connection& conn);
// The sessions a stopped daemon left in a run that no longer exists: stored
// "open" with stored events or messages (an "open" session without either
// was created and has not been sent a message), or "pending", and holding
// no call that awaits a decision or a resume. Oldest first.
Result<std::vector<std::string>> list_abandoned_runs(Connection& conn);
// The actions awaiting a decision created before the time-to-live's cutoff
// (none when it is 0), oldest first.
Result<std::vector<PendingAction>> list_stale_pending(Connection& conn, std::int64_t now_ms,
                                                      std::uint64_t ttl_seconds);
Result<bool> mark_pending_orphaned(Connection& conn, std::string_view id, std::int64_t now_ms);

// now_ms - ttl_seconds * 1000, saturating at the smallest 64-bit value.
std::int64_t pending_expiry_cutoff(std::int64_t now_ms, std::uint64_t ttl_seconds);

}  // namespace korvend::store
