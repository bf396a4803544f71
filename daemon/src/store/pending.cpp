/*
 * Moves held tool calls through their statuses in pending_actions and reads them back as
 * PendingAction values. A row starts pending; a decision makes it approved, rejected or expired,
 * an approved one goes on to executing and executed, and one cut short becomes orphaned. Each
 * change is an UPDATE whose WHERE names the statuses it may leave, so of two callers racing for a
 * row only the first changes it. Functions taking a Store obtain a connection for the call; those
 * taking a Connection or OpenStore run on the caller's and can join its transaction.
 */
#include "daemon/src/store/pending.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/src/json_reader.hpp"
#include "daemon/src/store/columns.hpp"

namespace korvend::store {
namespace {

// Both conversions search this table. The SQL below spells the same words itself, so a word
// changed only here would make rows stored under the old one read as pending.
constexpr std::array<std::pair<std::string_view, PendingStatus>, 7> kStatusNames = {{
    {"pending", PendingStatus::kPending},
    {"approved", PendingStatus::kApproved},
    {"rejected", PendingStatus::kRejected},
    {"executing", PendingStatus::kExecuting},
    {"executed", PendingStatus::kExecuted},
    {"orphaned", PendingStatus::kOrphaned},
    {"expired", PendingStatus::kExpired},
}};

// The statuses of an action whose call still awaits its answer: held, or
// approved and not yet run to its end. An SQL list.
constexpr std::string_view kAwaitingAnswer = "('pending', 'approved', 'executing')";

// One whole JSON value; anything else gives nullopt.
std::optional<nlohmann::json> parse_json_text(const std::string& text) {
  json::ReadResult<nlohmann::json> value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string_view pending_status_name(PendingStatus status) {
  for (const auto& [name, value] : kStatusNames) {
    if (value == status) return name;
  }
  // Reached only by a value outside the enum, since the table holds all seven statuses.
  return "pending";
}

PendingStatus pending_status_from_text(std::string_view text) {
  for (const auto& [name, value] : kStatusNames) {
    if (name == text) return value;
  }
  return PendingStatus::kPending;
}

namespace {

// The stored columns of a pending action, before its derived fields.
struct StoredPendingAction {
  std::string id;
  std::string session_id;
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  std::string capability_json;
  std::string args_json;
  std::string source;
  // Stays text until the mapping, which needs it twice: as an enum and word for word.
  std::string status;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

// Columns: id, session_id, tool_call_id, connector_id, tool_name,
// capability_json, args_json, source, status, created_at_ms, updated_at_ms.
// Read JSON and derived columns first, then the plain ones: when several
// columns are bad, the first in this order is the one reported.
constexpr auto kPendingActionRow = row_columns<StoredPendingAction>(
    column(5, &StoredPendingAction::capability_json), column(6, &StoredPendingAction::args_json),
    column(7, &StoredPendingAction::source), column(8, &StoredPendingAction::status),
    column(1, &StoredPendingAction::session_id), column(4, &StoredPendingAction::tool_name),
    column(0, &StoredPendingAction::id), column(2, &StoredPendingAction::tool_call_id),
    column(3, &StoredPendingAction::connector_id), column(9, &StoredPendingAction::created_at_ms),
    column(10, &StoredPendingAction::updated_at_ms));

}  // namespace

// Works in two steps. Reading the eleven columns can fail and then fails the row; deriving the
// fields cannot, since unparsable JSON gets a substitute and an unknown status reads as pending. A
// damaged payload therefore does not keep an action out of a listing.
Result<PendingAction> map_pending_action_row(const Statement& row) {
  Result<StoredPendingAction> stored = read_row(row, kPendingActionRow);
  if (!stored) return fail(stored.error());
  StoredPendingAction& c = *stored;

  PendingAction action;
  std::optional<nlohmann::json> capability = parse_json_text(c.capability_json);
  action.capability_snapshot =
      capability ? std::move(*capability) : nlohmann::json{{"raw", c.capability_json}};
  json::ReadResult<nlohmann::json> args = json::parse(c.args_json);
  // Null also results from a stored "null", so a reader of args cannot tell that from text that
  // did not parse.
  action.args = args ? std::move(*args) : nlohmann::json(nullptr);
  // Worked out before the moves below, which take session_id and tool_name out of the stored row.
  // A row with source "chat" and tool name "rule:x" counts as a rule.
  bool rule = c.session_id.empty() || c.source == "rule" || c.tool_name.starts_with("rule:");
  action.source = rule ? "rule" : "chat";
  // The enum has to be taken before the next line moves the text away.
  action.status = pending_status_from_text(c.status);
  action.stored_status = std::move(c.status);
  action.id = std::move(c.id);
  action.session_id = std::move(c.session_id);
  action.tool_call_id = std::move(c.tool_call_id);
  action.connector_id = std::move(c.connector_id);
  action.tool_name = std::move(c.tool_name);
  action.created_at_ms = c.created_at_ms;
  action.updated_at_ms = c.updated_at_ms;
  return action;
}

Result<std::optional<PendingAction>> next_pending_action_row(Statement& stmt) {
  return next_row(stmt, map_pending_action_row);
}

bool awaits_decision(const PendingAction& action) { return action.stored_status == "pending"; }

// The status is a literal in the SQL and not a field of NewPendingAction, so an action inserted
// here can only start as held. The creation time is bound once, as ?9, and fills both time
// columns.
Status insert_pending_action(OpenStore& open, const NewPendingAction& action) {
  Result<std::int64_t> done = open.conn.execute(
      "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
      "capability_json, args_json, source, status, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?9)",
      action.id, action.session_id, action.tool_call_id, action.connector_id, action.tool_name,
      action.capability_json, action.args_json, action.source, action.created_at_ms);
  if (!done) return fail(done.error());
  return {};
}

Status insert_pending_action(const Store& store, const NewPendingAction& action) {
  return with_open_store(store,
                         [&](OpenStore& open) { return insert_pending_action(open, action); });
}

Result<std::set<std::string>> awaiting_call_ids(Connection& conn, std::string_view session_id) {
  // Built on the first call and kept, since only the constant status list is formatted in; the
  // session id is bound anew each time.
  static const std::string sql =
      fmt::format("SELECT tool_call_id FROM pending_actions WHERE session_id = ?1 AND status IN {}",
                  kAwaitingAnswer);
  Result<Statement> stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
  Result<std::vector<std::string>> ids =
      collect_rows(*stmt, [](const Statement& row) { return row.column_text(0); });
  if (!ids) return fail(ids.error());
  // The set merges rows that share a tool call id, so its size counts calls and not rows.
  return std::set<std::string>(ids->begin(), ids->end());
}

Result<bool> session_awaits_answer(const Store& store, std::string_view session_id) {
  return with_connection(store, [session_id](Connection& conn) -> Result<bool> {
    // Asking through awaiting_call_ids keeps both answers on the same list of statuses.
    Result<std::set<std::string>> ids = awaiting_call_ids(conn, session_id);
    if (!ids) return fail(ids.error());
    return !ids->empty();
  });
}

Result<std::vector<PendingAction>> list_pending_actions(const Store& store) {
  return with_connection(store, [](Connection& conn) -> Result<std::vector<PendingAction>> {
    Result<Statement> stmt =
        conn.prepare(fmt::format("SELECT {} FROM pending_actions WHERE status = 'pending' "
                                 "ORDER BY created_at_ms ASC",
                                 kPendingActionColumns));
    if (!stmt) return fail(stmt.error());
    return collect_rows(*stmt, map_pending_action_row);
  });
}

Result<std::optional<PendingAction>> load_pending_action(const Store& store, std::string_view id) {
  return with_connection(store, [id](Connection& conn) -> Result<std::optional<PendingAction>> {
    Result<Statement> stmt =
        conn.prepare(fmt::format("SELECT {}, exec_started_at_ms, "
                                 "exec_finished_at_ms FROM pending_actions "
                                 "WHERE id = ?1",
                                 kPendingActionColumns));
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, id); !bound) return fail(bound.error());
    Result<std::optional<PendingAction>> action = next_pending_action_row(*stmt);
    // The action owns its strings by now, so resetting the statement takes nothing from it.
    stmt->reset();
    return action;
  });
}

Result<std::vector<PendingAction>> reconcile_orphaned_pending(const Store& store,
                                                              std::int64_t now_ms) {
  // One with_connection spans both the select and the update of the overload below, so they share
  // one hold of the connection.
  return with_connection(
      store, [&](Connection& conn) { return reconcile_orphaned_pending(conn, now_ms); });
}

Result<std::vector<PendingAction>> reconcile_orphaned_pending(Connection& conn,
                                                              std::int64_t now_ms) {
  {
    // The select must come first: after the update nothing in the status tells an approved action
    // from an executing one, while the returned values still do. Both WHERE clauses have to name
    // the same statuses, or rows would be marked without being returned, or returned without being
    // marked.
    Result<Statement> select =
        conn.prepare(fmt::format("SELECT {} FROM pending_actions WHERE "
                                 "status IN ('approved', 'executing')",
                                 kPendingActionColumns));
    if (!select) return fail(select.error());
    Result<std::vector<PendingAction>> actions = collect_rows(*select, map_pending_action_row);
    if (!actions) return actions;
    Result<std::int64_t> updated = conn.execute(
        "UPDATE pending_actions SET status = 'orphaned', updated_at_ms = ?1 "
        "WHERE status IN ('approved', 'executing')",
        now_ms);
    if (!updated) return fail(updated.error());
    return actions;
  }
}

std::int64_t pending_expiry_cutoff(std::int64_t now_ms, std::uint64_t ttl_seconds) {
  // Done in 128 bits because ttl_seconds * 1000 can exceed 64. With now_ms 10000 and a ttl of 3
  // the cutoff is 7000.
  __int128 cutoff = static_cast<__int128>(now_ms) - static_cast<__int128>(ttl_seconds) * 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Only the lower end needs a clamp: the ttl is unsigned, so the cutoff is at most now_ms. At the
  // clamped value no created_at_ms is smaller, so a huge ttl expires nothing.
  return cutoff < kMin ? kMin : static_cast<std::int64_t>(cutoff);
}

namespace {

// Runs an UPDATE ... RETURNING the eleven columns and reads the rows it
// changed.
template <class... Args>
Result<std::vector<PendingAction>> update_returning(Connection& conn, std::string_view update,
                                                    const Args&... args) {
  // The rows come from the UPDATE itself, so they show the new status and time and are exactly the
  // ones changed, with no second query. SQLite gives them in no promised order; a caller that
  // needs one has to sort.
  Result<Statement> stmt =
      conn.prepare(fmt::format("{} RETURNING {}", update, kPendingActionColumns));
  if (!stmt) return fail(stmt.error());
  // The arguments fill ?1, ?2 and so on in the order passed, so each caller's list must follow the
  // numbering in its SQL.
  if (Status bound = stmt->bind_all(args...); !bound) return fail(bound.error());
  return collect_rows(*stmt, map_pending_action_row);
}

// One conditional UPDATE of the row `id` (bound last), then the row as it
// is afterwards; nothing when no row changed.
template <class... Args>
Result<std::optional<PendingAction>> decide_pending(Connection& conn, std::string_view update,
                                                    std::string_view id, const Args&... args) {
  // The id stands before the other arguments in the signature but is bound after them.
  // reject_pending_row passes the id, "rejected" and the time, which become ?3, ?1 and ?2.
  Result<std::vector<PendingAction>> changed = update_returning(conn, update, args..., id);
  if (!changed) return fail(changed.error());
  if (changed->empty()) return std::nullopt;
  return std::move(changed->front());
}

// One conditional UPDATE of the row `id` (bound as ?2, the time as ?1);
// true when it changed the row.
Result<bool> transition_pending(Connection& conn, std::string_view update, std::string_view id,
                                std::int64_t now_ms) {
  Result<std::int64_t> changed = conn.execute(update, now_ms, id);
  if (!changed) return fail(changed.error());
  // Zero changed rows is an answer and not an error: the id is unknown or the row has left the
  // status the UPDATE asks for.
  return *changed > 0;
}

Result<bool> transition_pending(const Store& store, std::string_view update, std::string_view id,
                                std::int64_t now_ms) {
  return with_connection(
      store, [&](Connection& conn) { return transition_pending(conn, update, id, now_ms); });
}

}  // namespace

Result<std::vector<PendingAction>> expire_stale_pending(const Store& store, std::int64_t now_ms,
                                                        std::uint64_t ttl_seconds) {
  return with_connection(
      store, [&](Connection& conn) { return expire_stale_pending(conn, now_ms, ttl_seconds); });
}

Result<std::vector<PendingAction>> expire_stale_pending(Connection& conn, std::int64_t now_ms,
                                                        std::uint64_t ttl_seconds) {
  // Needed before the cutoff is worked out: with a ttl of 0 the cutoff would be now_ms itself, and
  // every held action created earlier would expire at once.
  if (ttl_seconds == 0) return std::vector<PendingAction>{};
  std::int64_t cutoff = pending_expiry_cutoff(now_ms, ttl_seconds);
  // The comparison is strict. With now_ms 10000 and a ttl of 3, an action created at 6999 expires
  // and one created at 7000 stays held.
  return update_returning(conn,
                          "UPDATE pending_actions SET status = 'expired', updated_at_ms = ?1 "
                          "WHERE status = 'pending' AND created_at_ms < ?2",
                          now_ms, cutoff);
}

Result<std::vector<PendingAction>> reject_session_pending(const Store& store,
                                                          std::string_view session_id,
                                                          std::int64_t now_ms) {
  return with_connection(
      store, [&](Connection& conn) { return reject_session_pending(conn, session_id, now_ms); });
}

Result<std::vector<PendingAction>> reject_session_pending(Connection& conn,
                                                          std::string_view session_id,
                                                          std::int64_t now_ms) {
  // The session's approved and executing actions keep their status, so a call already let through
  // is not turned into a rejected one.
  return update_returning(conn,
                          "UPDATE pending_actions SET status = 'rejected', updated_at_ms = ?1 "
                          "WHERE session_id = ?2 AND status = 'pending'",
                          now_ms, session_id);
}

Result<std::optional<PendingAction>> reject_pending_row(const Store& store, std::string_view id,
                                                        std::int64_t now_ms) {
  return with_connection(store,
                         [&](Connection& conn) { return reject_pending_row(conn, id, now_ms); });
}

Result<std::optional<PendingAction>> reject_pending_row(Connection& conn, std::string_view id,
                                                        std::int64_t now_ms) {
  // The status word is bound here and not written into the SQL, which puts the time at ?2 and the
  // id at ?3. A second rejection, or one that comes after an approval, matches no row.
  return decide_pending(conn,
                        "UPDATE pending_actions SET status = ?1, updated_at_ms = ?2 "
                        "WHERE id = ?3 AND status = 'pending'",
                        id, std::string_view("rejected"), now_ms);
}

Result<std::optional<PendingAction>> approve_pending_row(const Store& store, std::string_view id,
                                                         std::int64_t now_ms,
                                                         std::uint64_t ttl_seconds) {
  return with_connection(
      store, [&](Connection& conn) { return approve_pending_row(conn, id, now_ms, ttl_seconds); });
}

Result<std::optional<PendingAction>> approve_pending_row(Connection& store, std::string_view id,
                                                         std::int64_t now_ms,
                                                         std::uint64_t ttl_seconds) {
  // Without this branch the cutoff would equal now_ms, and the statement below would expire nearly
  // any action instead of approving it.
  if (ttl_seconds == 0) {
    return decide_pending(store,
                          "UPDATE pending_actions SET status = 'approved', updated_at_ms = ?1 "
                          "WHERE id = ?2 AND status = 'pending'",
                          id, now_ms);
  }
  // Age check and decision are one statement, so no other write can fall between them. A returned
  // action is therefore not always an approved one: with now_ms 10000 and a ttl of 3, a row
  // created at 6999 comes back expired. The caller has to look at its status before running the
  // call.
  return decide_pending(store,
                        "UPDATE pending_actions SET status = CASE WHEN created_at_ms < ?1 "
                        "THEN 'expired' ELSE 'approved' END, updated_at_ms = ?2 "
                        "WHERE id = ?3 AND status = 'pending'",
                        id, pending_expiry_cutoff(now_ms, ttl_seconds), now_ms);
}

Result<bool> mark_pending_executing(const Store& store, std::string_view id, std::int64_t now_ms) {
  // Works as a claim: when two callers try to start the same approved action, only one gets true.
  // A caller that runs the call only on true keeps it from running twice. ?1 is used for both the
  // start time and the update time.
  return transition_pending(store,
                            "UPDATE pending_actions SET status = 'executing', "
                            "exec_started_at_ms = ?1, updated_at_ms = ?1 "
                            "WHERE id = ?2 AND status = 'approved'",
                            id, now_ms);
}

// Shared by both overloads, so they cannot drift apart. It leaves only executing, so
// mark_pending_executing must have succeeded first; on an approved row it changes nothing and the
// answer is false.
constexpr std::string_view kMarkExecuted =
    "UPDATE pending_actions SET status = 'executed', "
    "exec_finished_at_ms = ?1, updated_at_ms = ?1 "
    "WHERE id = ?2 AND status = 'executing'";

Result<bool> mark_pending_executed(const Store& store, std::string_view id, std::int64_t now_ms) {
  return transition_pending(store, kMarkExecuted, id, now_ms);
}

Result<bool> mark_pending_executed(OpenStore& open, std::string_view id, std::int64_t now_ms) {
  Result<std::int64_t> changed = open.conn.execute(kMarkExecuted, now_ms, id);
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

// Takes both statuses because a resume can stop before or after mark_pending_executing. An
// executed action is out of its reach, so a finished call is not relabelled. The execution times
// are left as they were.
constexpr std::string_view kMarkOrphaned =
    "UPDATE pending_actions SET status = 'orphaned', updated_at_ms = ?1 "
    "WHERE id = ?2 AND status IN ('approved','executing')";

Result<bool> mark_pending_orphaned(const Store& store, std::string_view id, std::int64_t now_ms) {
  return transition_pending(store, kMarkOrphaned, id, now_ms);
}

Result<bool> mark_pending_orphaned(Connection& conn, std::string_view id, std::int64_t now_ms) {
  return transition_pending(conn, kMarkOrphaned, id, now_ms);
}

// Checks no age itself; the caller chooses the row, for instance from list_stale_pending. The
// status condition still protects an action that was decided after it was listed.
Result<bool> mark_pending_expired(Connection& conn, std::string_view id, std::int64_t now_ms) {
  return transition_pending(conn,
                            "UPDATE pending_actions SET status = 'expired', updated_at_ms = ?1 "
                            "WHERE id = ?2 AND status = 'pending'",
                            id, now_ms);
}

// Finds the same rows as reconcile_orphaned_pending but changes none, so the caller can settle
// each one by itself. The rowid breaks ties between actions created in the same millisecond.
Result<std::vector<PendingAction>> list_unfinished_resumes(Connection& conn) {
  Result<Statement> select = conn.prepare(
      fmt::format("SELECT {} FROM pending_actions WHERE status IN ('approved', 'executing') "
                  "ORDER BY created_at_ms, rowid",
                  kPendingActionColumns));
  if (!select) return fail(select.error());
  return collect_rows(*select, map_pending_action_row);
}

Result<std::vector<PendingAction>> list_answered_waits(Connection& conn) {
  // The inner query looks at the same table again, as q, for any action of the session still
  // awaiting an answer. A session with one executed and one pending call thus yields nothing until
  // the second is settled, and one with two executed calls yields two rows. The column list
  // carries no alias; its names resolve to p because the other tables appear only inside the
  // subqueries.
  Result<Statement> select = conn.prepare(fmt::format(
      "SELECT {} FROM pending_actions p WHERE p.status = 'executed' AND EXISTS (SELECT 1 FROM "
      "sessions s WHERE s.id = p.session_id AND s.status = 'pending') AND NOT EXISTS (SELECT 1 "
      "FROM pending_actions q WHERE q.session_id = p.session_id AND q.status IN {}) "
      "ORDER BY p.created_at_ms, p.rowid",
      kPendingActionColumns, kAwaitingAnswer));
  if (!select) return fail(select.error());
  return collect_rows(*select, map_pending_action_row);
}

Result<std::vector<PendingAction>> list_held_without_close(Connection& conn) {
  // The EXISTS also drops an action whose session id matches no stored session, such as a rule's
  // action with an empty one.
  Result<Statement> select = conn.prepare(fmt::format(
      "SELECT {} FROM pending_actions p WHERE p.status = 'pending' AND EXISTS (SELECT 1 FROM "
      "sessions s WHERE s.id = p.session_id AND s.status = 'open') "
      "ORDER BY p.created_at_ms, p.rowid",
      kPendingActionColumns));
  if (!select) return fail(select.error());
  return collect_rows(*select, map_pending_action_row);
}

Result<std::vector<std::string>> list_abandoned_runs(Connection& conn) {
  // The parentheses around the whole OR matter: AND binds tighter, so without them the NOT EXISTS
  // would apply to open sessions only, and a pending session still holding a call would be listed
  // as abandoned. An approved or executing action also keeps its session out until that action is
  // orphaned or executed. A session that list_answered_waits reports matches here too, so a caller
  // using both lists meets it twice.
  Result<Statement> select = conn.prepare(fmt::format(
      "SELECT s.id FROM sessions s WHERE (s.status = 'pending' OR (s.status = 'open' AND (EXISTS "
      "(SELECT 1 FROM session_events e WHERE e.session_id = s.id) OR EXISTS (SELECT 1 FROM "
      "messages m WHERE m.session_id = s.id)))) AND NOT EXISTS (SELECT 1 "
      "FROM pending_actions p WHERE p.session_id = s.id AND p.status IN {}) "
      "ORDER BY s.created_at_ms, s.rowid",
      kAwaitingAnswer));
  if (!select) return fail(select.error());
  return collect_rows(
      *select, [](const Statement& row) -> Result<std::string> { return row.column_text(0); });
}

Result<std::vector<PendingAction>> list_stale_pending(Connection& conn, std::int64_t now_ms,
                                                      std::uint64_t ttl_seconds) {
  // As in expire_stale_pending, a ttl of 0 must stop here, or everything created before now_ms
  // would count as stale.
  if (ttl_seconds == 0) return std::vector<PendingAction>{};
  Result<Statement> select = conn.prepare(
      fmt::format("SELECT {} FROM pending_actions WHERE status = 'pending' AND created_at_ms < ?1 "
                  "ORDER BY created_at_ms, rowid",
                  kPendingActionColumns));
  if (!select) return fail(select.error());
  // Uses the same cutoff and strict comparison as expire_stale_pending, so both pick the same rows
  // for the same arguments; this one only reads them.
  if (Status bound = select->bind(1, pending_expiry_cutoff(now_ms, ttl_seconds)); !bound) {
    return fail(bound.error());
  }
  return collect_rows(*select, map_pending_action_row);
}

}  // namespace korvend::store
