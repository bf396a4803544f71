/*
 * Keeps sessions and their message history in SQLite: listing, creating, updating and deleting
 * session rows, and storing, appending and reading messages numbered by seq within a session.
 * Functions taking a Store get a connection for the whole call, while those taking a Connection or
 * OpenStore work on one the caller holds, so several can share a transaction. Much of the logic
 * keeps each tool answer directly behind the assistant message that called the tool, even when the
 * answer is written late or while the history is being rewritten. Storing a tool answer also drops
 * the call's note (calls_out.hpp) in the same transaction.
 */
#include "daemon/src/store/sessions.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/src/clock.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "daemon/src/store/calls_out.hpp"

namespace korvend::store {
namespace {

// The subquery picks one checkpoint per session, the newest by ts_ms with the higher id winning a
// tie, and gives NULL when there is none. Being a scalar subquery, it cannot multiply session rows
// as a join would. The text ends in a space so that callers can append WHERE or ORDER BY directly.
constexpr std::string_view kSessionRowSelect =
    "SELECT s.id, s.status, s.goal, s.created_at_ms, s.updated_at_ms, "
    "(SELECT checkpoint_json FROM checkpoints WHERE session_id = s.id "
    "ORDER BY ts_ms DESC, id DESC LIMIT 1) AS last_checkpoint_json "
    "FROM sessions s ";

void warn_synthetic_result_failed(const PendingAction& action, const Error& error) {
  log::warn(
      "korvend_daemon::store::sessions",
      "failed to persist synthetic tool result for orphaned pending action",
      {{"session_id", action.session_id}, {"pending_id", action.id}, {"error", error.message()}});
}

}  // namespace

Result<SessionRow> map_session_row(const Statement& row) {
  return read_row(row, kSessionRowColumns);
}

Result<std::optional<SessionRow>> next_session_row(Statement& stmt) {
  return next_row(stmt, map_session_row);
}

// Any status outside the four named ones counts as incomplete. Rows come oldest first, and rowid
// settles equal creation times so that successive LIMIT/OFFSET pages agree on the order.
Result<std::vector<SessionRow>> list_incomplete_sessions(const Store& store, std::int64_t limit,
                                                         std::int64_t offset) {
  return with_connection(store, [&](Connection& conn) -> Result<std::vector<SessionRow>> {
    // The condition is written as the partial index's, which is what lets
    // SQLite walk that index.
    Result<Statement> stmt =
        conn.prepare(fmt::format("{}WHERE s.status <> 'completed' AND s.status <> 'aborted' "
                                 "AND s.status <> 'failed' AND s.status <> 'error' "
                                 "ORDER BY s.created_at_ms ASC, s.rowid ASC LIMIT ?1 OFFSET ?2",
                                 kSessionRowSelect));
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind_all(limit, offset); !bound) return fail(bound.error());
    return collect_rows(*stmt, map_session_row);
  });
}

// Most recently updated first; sessions with the same updated_at_ms come in no fixed order.
Result<std::vector<SessionRow>> list_sessions(const Store& store, std::int64_t limit) {
  return with_connection(store, [&](Connection& conn) -> Result<std::vector<SessionRow>> {
    Result<Statement> stmt =
        conn.prepare(fmt::format("{}ORDER BY s.updated_at_ms DESC LIMIT ?1", kSessionRowSelect));
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, limit); !bound) return fail(bound.error());
    return collect_rows(*stmt, map_session_row);
  });
}

Result<bool> session_row_exists(const Store& store, std::string_view session_id) {
  Result<std::vector<std::int64_t>> rows = collect_statement(
      store, "SELECT 1 FROM sessions WHERE id = ?1",
      [](const Statement& row) -> Result<std::int64_t> { return row.column_integer(0); },
      session_id);
  if (!rows) return fail(rows.error());
  return !rows->empty();
}

// Runs on the caller's connection, so the answer fits what that connection's open transaction has
// already written. One step is enough: it reports whether there was a row.
Result<bool> session_row_exists(Connection& conn, std::string_view session_id) {
  Result<Statement> stmt = conn.prepare("SELECT 1 FROM sessions WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
  return stmt->step();
}

// Inserts the session or updates the row with the same id. A goal, host or label that is absent
// from the upsert keeps its stored value through COALESCE: with goal "a" stored, an upsert without
// a goal leaves "a", one with "b" stores "b". Status and updated_at_ms are overwritten, while
// created_at_ms is not in the update list and so keeps the time of the first insert.
Status upsert_session(OpenStore& open, const SessionUpsert& upsert) {
  Result<Statement*> stmt = prepare_cached(
      open,
      "INSERT INTO sessions(id, status, goal, host_id, client_label, created_at_ms, "
      "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(id) DO UPDATE SET "
      "status = excluded.status, goal = COALESCE(excluded.goal, sessions.goal), "
      "host_id = COALESCE(excluded.host_id, sessions.host_id), "
      "client_label = COALESCE(excluded.client_label, sessions.client_label), "
      "updated_at_ms = excluded.updated_at_ms");
  if (!stmt) return fail(stmt.error());
  // Six values serve seven columns: now_ms is ?6, used for both created_at_ms and updated_at_ms.
  if (Status bound = (*stmt)->bind_all(upsert.id, upsert.status, upsert.goal, upsert.host_id,
                                       upsert.client_label, upsert.now_ms);
      !bound) {
    return fail(bound.error());
  }
  Result<std::int64_t> done = (*stmt)->execute();
  if (!done) return fail(done.error());
  return {};
}

Status upsert_session(const Store& store, const SessionUpsert& upsert) {
  return with_open_store(store, [&](OpenStore& open) { return upsert_session(open, upsert); });
}

Result<std::optional<std::string>> read_session_goal(const Store& store,
                                                     std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::optional<std::string>> {
    Result<Statement> stmt = conn.prepare("SELECT goal FROM sessions WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    // The outer optional says whether there was a row, the inner one whether its goal was NULL.
    // Callers get nothing in both cases and cannot tell them apart.
    Result<std::optional<std::optional<std::string>>> goal =
        next_row(*stmt, [](const Statement& row) { return row.column_optional_text(0); });
    // After one step the statement still stands on its row; the reset ends that read before the
    // result is looked at, on the failing path too.
    stmt->reset();
    if (!goal) return fail(goal.error());
    if (!*goal) return std::optional<std::string>();
    return std::move(**goal);
  });
}

Result<std::optional<SessionHostRow>> read_session_host(const Store& store,
                                                        std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::optional<SessionHostRow>> {
    Result<Statement> stmt =
        conn.prepare("SELECT host_id, client_label FROM sessions WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    Result<std::optional<SessionHostRow>> host = next_row(*stmt, row_reader(kSessionHostColumns));
    stmt->reset();
    return host;
  });
}

// Two statements without a transaction of their own: a caller that needs both or neither has to
// hold one, as the Store overload does. The result speaks of the sessions row alone, so it is
// false when just pending actions were deleted.
Result<bool> delete_session_rows(Connection& conn, std::string_view session_id) {
  Result<std::int64_t> pending =
      conn.execute("DELETE FROM pending_actions WHERE session_id = ?1", session_id);
  if (!pending) return fail(pending.error());
  Result<std::int64_t> sessions = conn.execute("DELETE FROM sessions WHERE id = ?1", session_id);
  if (!sessions) return fail(sessions.error());
  return *sessions > 0;
}

Result<bool> delete_session_rows(const Store& store, std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<bool> {
    Result<Transaction> tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    Result<bool> deleted = delete_session_rows(conn, session_id);
    if (!deleted) return deleted;
    // Reached only after both deletes succeeded; every earlier return leaves the transaction
    // uncommitted.
    if (Status committed = tx->commit(); !committed) return fail(committed.error());
    return *deleted;
  });
}

// Includes ids that have pending actions but no sessions row, so such leftovers can be found and
// passed to delete_sessions. UNION, unlike UNION ALL, lists an id present in both tables once.
Result<std::vector<std::string>> list_session_ids(const Store& store) {
  return collect_statement(
      store, "SELECT id FROM sessions UNION SELECT session_id FROM pending_actions ORDER BY 1",
      [](const Statement& row) { return row.column_text(0); });
}

// Deletes all the ids in one transaction, so an error on one of them commits none. An empty list
// gives 0.
Result<std::int64_t> delete_sessions(const Store& store, const std::vector<std::string>& ids) {
  return with_connection(store, [&](Connection& conn) -> Result<std::int64_t> {
    Result<Transaction> tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    std::int64_t deleted = 0;
    for (const std::string& id : ids) {
      Result<std::int64_t> pending =
          conn.execute("DELETE FROM pending_actions WHERE session_id = ?1", id);
      if (!pending) return fail(pending.error());
      Result<std::int64_t> sessions = conn.execute("DELETE FROM sessions WHERE id = ?1", id);
      if (!sessions) return fail(sessions.error());
      // Counts sessions rows, not ids or pending actions: for the ids a, a, b with rows for a and
      // b, the additions are 1, 0 and 1, giving 2.
      deleted += *sessions;
    }
    if (Status committed = tx->commit(); !committed) return fail(committed.error());
    return deleted;
  });
}

Result<MessageRow> map_message_row(const Statement& row) { return read_row(row, kMessageColumns); }

Result<std::optional<MessageRow>> next_message_row(Statement& stmt) {
  return next_row(stmt, map_message_row);
}

// The rows are read through map_message_row, so the selected columns must stay in step with
// kMessageColumns. The order by seq matters to callers: tool_answer_position takes the order of
// the vector as the order of the conversation.
Result<std::vector<MessageRow>> query_session_messages(Connection& conn,
                                                       std::string_view session_id) {
  Result<Statement> stmt = conn.prepare(
      "SELECT seq, role, kind, content_json, tool_call_id, tool_name, usage_json, ts_ms, "
      "tool_use_blocks_json, thinking_blocks_json FROM messages WHERE session_id = ?1 "
      "ORDER BY seq ASC");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
  return collect_rows(*stmt, map_message_row);
}

Result<std::vector<MessageRow>> load_session_messages(const Store& store,
                                                      std::string_view session_id) {
  return with_connection(
      store, [&](Connection& conn) { return query_session_messages(conn, session_id); });
}

namespace {

// Eleven columns, with session_id and seq first. The text stops before the values so that an
// insert can follow it with VALUES for a known seq, or with a SELECT that works the seq out.
constexpr char kInsertMessageHead[] =
    "INSERT INTO messages(session_id, seq, role, kind, content_json, tool_call_id, tool_name, "
    "usage_json, ts_ms, tool_use_blocks_json, thinking_blocks_json) ";

// The call a stored row answers, when it is a tool answer: its note
// (calls_out.hpp) goes in the transaction that stores the answer. Done here,
// not by a trigger on `messages`: a trigger makes every insert of a message
// keep a journal of its own for the statement.
std::optional<std::string_view> answered_call(const MessageRow& row) {
  if (row.role != "tool" || !row.tool_call_id) return std::nullopt;
  // The view points into the row's own string, so it must not outlive the row.
  return *row.tool_call_id;
}

// Runs `insert` (of `row`), and when the row answers a call drops the
// call's note with it: in the caller's transaction, else in one of their own.
Status insert_dropping_note(Connection& conn, std::string_view session_id, const MessageRow& row,
                            const std::function<Status()>& insert) {
  std::optional<std::string_view> call = answered_call(row);
  // A row that answers no call needs a single statement, which is atomic by itself, so no
  // transaction is opened for it.
  if (!call) return insert();
  std::optional<Transaction> tx;
  // SQLite does not nest BEGIN, so an open transaction is joined, and committing it stays with the
  // caller. Otherwise one is opened here to keep the insert and the dropped note together.
  if (!conn.in_transaction()) {
    Result<Transaction> begun = Transaction::begin(conn);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
  }
  if (Status inserted = insert(); !inserted) return inserted;
  if (Status dropped = drop_calls_out(conn, session_id, {std::string(*call)}); !dropped) {
    return dropped;
  }
  // When the caller's transaction was joined, success means that both statements ran, not that
  // they are committed.
  return tx ? tx->commit() : Status();
}

}  // namespace

Status replace_session_messages(const Store& store, std::string_view session_id,
                                const std::vector<MessageRow>& rows) {
  return with_open_store(store, [&](OpenStore& open) -> Status {
    // Storing can delete the old rows before it inserts the new ones; without this transaction a
    // failure in between would lose messages.
    Result<Transaction> tx = Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (Status stored = store_session_messages(open, session_id, rows); !stored) {
      return fail(stored.error());
    }
    return tx->commit();
  });
}

namespace {

// The ids of the tool-use blocks of an assistant row.
std::vector<std::string> called_ids(const MessageRow& row) {
  std::vector<std::string> ids;
  if (row.role != "assistant" || !row.tool_use_blocks_json) return ids;
  // With exceptions turned off, text that does not parse becomes a discarded value. That is not an
  // array, so the row then counts as calling nothing.
  nlohmann::json blocks = nlohmann::json::parse(*row.tool_use_blocks_json, nullptr, false);
  if (!blocks.is_array()) return ids;
  for (const nlohmann::json& block : blocks) {
    if (!block.is_object()) continue;
    auto id = block.find("id");
    if (id != block.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

// Gives the index in `rows` at which an answer to the call belongs, or nothing when no assistant
// row lists the call. If row 0 calls a, b, c and rows 1 and 2 answer a and c, the place for b is
// 2: the answer to a is passed, the one to c is not. `rows` must be in seq order.
std::optional<std::size_t> tool_answer_position(const std::vector<MessageRow>& rows,
                                                std::string_view tool_call_id) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> ids = called_ids(rows[i]);
    auto call = std::find(ids.begin(), ids.end(), tool_call_id);
    if (call == ids.end()) continue;
    // Past the answers of the calls it lists before this one.
    std::size_t at = i + 1;
    // The search covers the ids listed before this call, and reaching `call` means not found. The
    // walk therefore stops at the first row that is not an answer to an earlier call of the same
    // turn, such as a user message or a later call's answer.
    while (at < rows.size() && rows[at].role == "tool" && rows[at].tool_call_id &&
           std::find(ids.begin(), call, *rows[at].tool_call_id) != call) {
      ++at;
    }
    return at;
  }
  return std::nullopt;
}

namespace {

// `rows` with the stored answers (from seq `at` on) of the calls they hold
// without one (written meanwhile by a decision on a held call) placed where
// they belong (tool_answer_position), seq renumbered from 0; nothing when
// there are none.
Result<std::optional<std::vector<MessageRow>>> with_answers_written_meanwhile(
    Connection& conn, std::string_view session_id, const std::vector<MessageRow>& rows,
    std::int64_t at) {
  // Collects every call id in `rows` first and then removes the answered ones, so what is left are
  // the calls whose answers may exist only in the table.
  std::set<std::string> unanswered;
  for (const MessageRow& row : rows) {
    for (std::string& id : called_ids(row)) unanswered.insert(std::move(id));
  }
  for (const MessageRow& row : rows) {
    if (row.role == "tool" && row.tool_call_id) unanswered.erase(*row.tool_call_id);
  }
  // With every call answered, the stored messages need not be read at all.
  if (unanswered.empty()) return std::nullopt;
  Result<std::vector<MessageRow>> stored = query_session_messages(conn, session_id);
  if (!stored) return fail(stored.error());
  std::map<std::string, MessageRow> answers;
  for (MessageRow& row : *stored) {
    // Rows below `at` are left out because the caller does not delete them; adding them here would
    // store them twice.
    if (row.seq >= at && row.role == "tool" && row.tool_call_id &&
        unanswered.contains(*row.tool_call_id)) {
      // try_emplace keeps the first answer per call, and since the rows come in seq order that is
      // the one with the lowest seq.
      answers.try_emplace(*row.tool_call_id, std::move(row));
    }
  }
  if (answers.empty()) return std::nullopt;
  std::vector<MessageRow> merged = rows;
  // Answers are inserted in order of id, yet end up in call order, because each place is worked
  // out on the list as merged so far. For a turn calling b then a, a goes to index 1 first, then b
  // goes to index 1 as well and pushes a to 2.
  for (auto& [id, answer] : answers) {
    std::size_t place = tool_answer_position(merged, id).value_or(merged.size());
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(place), std::move(answer));
  }
  for (std::size_t k = 0; k < merged.size(); ++k) merged[k].seq = static_cast<std::int64_t>(k);
  return std::optional<std::vector<MessageRow>>(std::move(merged));
}

// What the store holds of the session, for a store of `window`.
Result<StoredHistory> read_stored_history(OpenStore& open, std::string_view session_id,
                                          const HistoryWindow& window) {
  // An aggregate without GROUP BY yields one row even for a session without messages, here 0, -1,
  // -1. For stored seqs 0 to 3 and window.older 2 it yields 4, 3, 1.
  Result<Statement*> held = prepare_cached(
      open,
      "SELECT count(*), ifnull(max(seq), -1), ifnull(max(seq) FILTER (WHERE seq < ?2), -1) "
      "FROM messages WHERE session_id = ?1");
  if (!held) return fail(held.error());
  if (Status bound = (*held)->bind_all(session_id, static_cast<std::int64_t>(window.older));
      !bound) {
    return fail(bound.error());
  }
  Result<bool> found = (*held)->step();
  if (!found) return fail(found.error());
  // The three columns are read before the reset and checked after it, so a column of the wrong
  // type cannot leave the cached statement standing on its row.
  Result<std::int64_t> count = (*held)->column_integer(0);
  Result<std::int64_t> last = (*held)->column_integer(1);
  Result<std::int64_t> last_older = (*held)->column_integer(2);
  (*held)->reset();
  if (!count) return fail(count.error());
  if (!last) return fail(last.error());
  if (!last_older) return fail(last_older.error());
  return StoredHistory{.count = *count, .last = *last, .last_older = *last_older};
}

}  // namespace

// Reads what is stored, lets window_store decide what to keep, then deletes and inserts
// accordingly. It opens no transaction, so the caller must hold one for the delete and the inserts
// to take effect together.
Status store_session_messages(OpenStore& open, std::string_view session_id,
                              const std::vector<MessageRow>& rows, HistoryWindow window) {
  Result<StoredHistory> stored = read_stored_history(open, session_id, window);
  if (!stored) return fail(stored.error());
  const WindowStore store = window_store(window, rows.size(), *stored);
  const std::vector<MessageRow>* written = &rows;
  std::optional<std::vector<MessageRow>> merged;
  if (store.replace) {
    // This has to come before the delete below: the answers it rescues lie in the very range that
    // is erased.
    Result<std::optional<std::vector<MessageRow>>> kept_answers =
        with_answers_written_meanwhile(open.conn, session_id, rows, store.at);
    if (!kept_answers) return fail(kept_answers.error());
    merged = std::move(*kept_answers);
    // `written` points into `merged`, which is declared outside this block so that it lives until
    // the inserts are done.
    if (merged) written = &*merged;
    // Messages with a seq below store.at stay as they are.
    Result<Statement*> erase =
        prepare_cached(open, "DELETE FROM messages WHERE session_id = ?1 AND seq >= ?2");
    if (!erase) return fail(erase.error());
    if (Status bound = (*erase)->bind_all(session_id, store.at); !bound) {
      return fail(bound.error());
    }
    if (Result<std::int64_t> deleted = (*erase)->execute(); !deleted) {
      return fail(deleted.error());
    }
  }
  Result<Statement*> insert =
      prepare_cached(open, std::string(kInsertMessageHead) +
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insert) return fail(insert.error());
  // The seq comes from the position in `written`, not from the row's own seq field. With store.at
  // 10, insert_from 2 and four rows, the rows at index 2 and 3 are inserted as 12 and 13.
  for (std::size_t i = store.insert_from; i < written->size(); ++i) {
    const MessageRow& row = (*written)[i];
    if (Status bound = (*insert)->bind_all(session_id, store.at + static_cast<std::int64_t>(i),
                                           row.role, row.kind, row.content_json, row.tool_call_id,
                                           row.tool_name, row.usage_json, row.ts_ms,
                                           row.tool_use_blocks_json, row.thinking_blocks_json);
        !bound) {
      return fail(bound.error());
    }
    Result<std::int64_t> inserted = (*insert)->execute();
    if (!inserted) return fail(inserted.error());
    // Stored answers, including those merged back in, settle their calls, so the notes go in the
    // same transaction as the rows.
    if (std::optional<std::string_view> call = answered_call(row)) {
      if (Status dropped = drop_call_out(open, session_id, *call); !dropped) return dropped;
    }
  }
  return {};
}

namespace {

// Appends after the session's highest seq and ignores row.seq. MAX over no rows is NULL, which
// COALESCE turns into 0 for the first message; with 4 as the highest, the new row gets 5.
Status append_session_message_on(Connection& conn, std::string_view session_id,
                                 const MessageRow& row) {
  return insert_dropping_note(conn, session_id, row, [&]() -> Status {
    // One statement: the next seq is read and used under the same lock.
    Result<std::int64_t> inserted = conn.execute(
        std::string(kInsertMessageHead) +
            "SELECT ?1, COALESCE(MAX(seq) + 1, 0), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 "
            "FROM messages WHERE session_id = ?1",
        session_id, row.role, row.kind, row.content_json, row.tool_call_id, row.tool_name,
        row.usage_json, row.ts_ms, row.tool_use_blocks_json, row.thinking_blocks_json);
    if (!inserted) return fail(inserted.error());
    return {};
  });
}

}  // namespace

Status append_session_message(const Store& store, std::string_view session_id,
                              const MessageRow& row) {
  return with_connection(
      store, [&](Connection& conn) { return append_session_message_on(conn, session_id, row); });
}

// Returns the answer's JSON text as stored, or nothing when the call has no answer yet. If there
// are several, the one with the lowest seq is taken.
Result<std::optional<std::string>> load_tool_answer(const Store& store, std::string_view session_id,
                                                    std::string_view tool_call_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::optional<std::string>> {
    Result<Statement> stmt = conn.prepare(
        "SELECT content_json FROM messages WHERE session_id = ?1 AND role = 'tool' AND "
        "tool_call_id = ?2 ORDER BY seq LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind_all(session_id, tool_call_id); !bound) return fail(bound.error());
    return next_row(*stmt, [](const Statement& row) { return row.column_text(0); });
  });
}

// The session row is written first, so `before` and the message find it in place. No transaction
// spans the three steps here; a caller that needs them stored together must already hold one.
Status write_posted_message(OpenStore& open, const SessionUpsert& upsert, const MessageRow& row,
                            const std::function<Status(OpenStore&)>& before) {
  if (Status written = upsert_session(open, upsert); !written) return written;
  // `before` may be empty, and calling an empty std::function would throw.
  if (before) {
    if (Status written = before(open); !written) return written;
  }
  return append_session_message_on(open.conn, upsert.id, row);
}

std::string synthetic_tool_result_json(std::string_view reason) {
  // Written by hand: the key order is part of the stored form.
  std::string text = json::compact(nlohmann::json(std::string(reason)));
  // Doubled braces are fmt's escape for literal ones. `text` already has its quotes and escapes,
  // so the reason timed out gives {"error":"timed out","status":"error"}.
  return fmt::format("{{\"error\":{},\"status\":\"error\"}}", text);
}

// Stores the row under exactly the given seq, ignoring row.seq. It moves nothing, so the caller
// must make room first if that seq is taken.
Status insert_message_at(Connection& conn, std::string_view session_id, std::int64_t seq,
                         const MessageRow& row) {
  return insert_dropping_note(conn, session_id, row, [&]() -> Status {
    Result<std::int64_t> inserted = conn.execute(
        std::string(kInsertMessageHead) + "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        session_id, seq, row.role, row.kind, row.content_json, row.tool_call_id, row.tool_name,
        row.usage_json, row.ts_ms, row.tool_use_blocks_json, row.thinking_blocks_json);
    if (!inserted) return fail(inserted.error());
    return {};
  });
}

// Stores an answer in its place in the conversation. A call that already has an answer is left
// alone and reported as success, so repeating the call does no harm and the first answer stands.
Status answer_tool_call(Connection& conn, std::string_view session_id, const MessageRow& answer) {
  // Reading the messages and inserting the answer under one hold of the
  // connection keeps the seq and the duplicate check consistent with what is
  // inserted.
  Result<std::vector<MessageRow>> rows = query_session_messages(conn, session_id);
  if (!rows) return fail(rows.error());
  for (const MessageRow& row : *rows) {
    if (row.role == "tool" && row.tool_call_id == answer.tool_call_id) return {};
  }
  // An answer without a call id, or to a call that no stored message lists, goes to the end.
  const std::size_t at =
      answer.tool_call_id ? tool_answer_position(*rows, *answer.tool_call_id).value_or(rows->size())
                          : rows->size();
  if (at == rows->size()) {
    // Takes the number of rows as the next seq, which relies on the session's seqs running from 0
    // without gaps.
    return insert_message_at(conn, session_id, static_cast<std::int64_t>(rows->size()), answer);
  }
  // Messages stored after the call's place (a later answer of its turn, a
  // message posted since) move down one seq, in the caller's transaction
  // or in one of their own, so the answer is never stored without the room
  // made for it.
  std::optional<Transaction> tx;
  if (!conn.in_transaction()) {
    Result<Transaction> begun = Transaction::begin(conn);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
  }
  // From here on the stored seq counts, not the index. If seq 0 calls a and b, seq 1 answers b and
  // seq 2 is a posted message, then an answer to a moves those two to 2 and 3 and takes 1.
  const std::int64_t seq = (*rows)[at].seq;
  Result<std::int64_t> moved = conn.execute(
      "UPDATE messages SET seq = seq + 1 WHERE session_id = ?1 AND seq >= ?2", session_id, seq);
  if (!moved) return fail(moved.error());
  // A transaction is open by now in either case, so insert_message_at joins it instead of
  // beginning another.
  if (Status inserted = insert_message_at(conn, session_id, seq, answer); !inserted) {
    return inserted;
  }
  return tx ? tx->commit() : Status();
}

// Builds an answer in place of one the tool did not give. seq stays unset because answer_tool_call
// chooses it when storing the row.
MessageRow synthetic_tool_answer(std::string_view tool_call_id, std::string_view tool_name,
                                 std::string_view reason) {
  MessageRow row;
  row.role = "tool";
  row.content_json = synthetic_tool_result_json(reason);
  row.tool_call_id = std::string(tool_call_id);
  row.tool_name = std::string(tool_name);
  row.ts_ms = now_ms();
  return row;
}

Status write_orphan_tool_result(Connection& conn, const PendingAction& action,
                                std::string_view reason) {
  return answer_tool_call(conn, action.session_id,
                          synthetic_tool_answer(action.tool_call_id, action.tool_name, reason));
}

// Rejects the session's pending actions and answers each of their calls with `reason`. It opens no
// transaction around the whole, so after an error the rejections and answers already made are
// undone only if the caller rolls back.
Result<std::vector<PendingAction>> reject_and_answer_session_pending(Connection& conn,
                                                                     std::string_view session_id,
                                                                     std::int64_t now_ms,
                                                                     std::string_view reason) {
  Result<std::vector<PendingAction>> rejected = reject_session_pending(conn, session_id, now_ms);
  // An empty reason means reject without answering; the calls then stay without a stored answer.
  if (!rejected || reason.empty()) return rejected;
  for (const PendingAction& action : *rejected) {
    // `now_ms` goes to the rejection alone; the answers take their time from the clock in
    // synthetic_tool_answer, so the two can differ slightly.
    if (Status answered = write_orphan_tool_result(conn, action, reason); !answered) {
      return fail(std::move(answered.error()));
    }
  }
  return rejected;
}

Status write_orphan_tool_result(const Store& store, const PendingAction& action,
                                std::string_view reason) {
  Status written = with_connection(
      store, [&](Connection& conn) { return write_orphan_tool_result(conn, action, reason); });
  // The failure is logged here and still returned, so a caller that ignores the status leaves a
  // trace in the log.
  if (!written) warn_synthetic_result_failed(action, written.error());
  return written;
}

}  // namespace korvend::store
