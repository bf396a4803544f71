// Session and message rows of the store: their row readers, the listing of
// unfinished sessions and the synthetic tool result that answers a tool call
// whose run was lost.
//
// The rows are plain values. The store operations lock the store's
// connection for their statements only (see store.hpp); they block.
//
// Every write of a message that answers a tool call (role "tool" with its
// tool_call_id) drops the call's note (calls_out.hpp) in the same
// transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/session_list.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/history_window.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

using records::SessionRow;

// Columns: id, status, goal, created_at_ms, updated_at_ms, newest checkpoint.
inline constexpr auto kSessionRowColumns = row_columns<SessionRow>(
    column(0, &SessionRow::id), column(1, &SessionRow::status), column(2, &SessionRow::goal),
    column(3, &SessionRow::created_at_ms), column(4, &SessionRow::updated_at_ms),
    column(5, &SessionRow::last_checkpoint_json));
Result<SessionRow> map_session_row(const Statement& row);
Result<std::optional<SessionRow>> next_session_row(Statement& stmt);

// The sessions whose status is none of completed, aborted, failed and error,
// oldest first by created_at_ms (sessions created at the same instant in the
// order their rows were made): `offset` of them skipped, then at most `limit`
// (a negative limit takes all).
Result<std::vector<SessionRow>> list_incomplete_sessions(const Store& store,
                                                         std::int64_t limit = -1,
                                                         std::int64_t offset = 0);

// At most `limit` sessions, most recently updated first.
Result<std::vector<SessionRow>> list_sessions(const Store& store, std::int64_t limit);

// Whether the sessions table has a row of that id. Blocks on the store.
Result<bool> session_row_exists(const Store& store, std::string_view session_id);
Result<bool> session_row_exists(Connection& conn, std::string_view session_id);

// One write of a session row: a new row takes every value (created and
// updated at `now_ms`); an existing row takes the status and the time and
// keeps its stored goal, host id and client label where the new value is
// none.
struct SessionUpsert {
  std::string id;
  std::string status;
  std::optional<std::string> goal;
  std::optional<std::string> host_id;
  std::optional<std::string> client_label;
  std::int64_t now_ms = 0;
};
Status upsert_session(const Store& store, const SessionUpsert& upsert);
// The same on the open store the caller holds (inside its transaction).
Status upsert_session(OpenStore& open, const SessionUpsert& upsert);

// The session's stored goal; nothing when it has no row or no goal.
Result<std::optional<std::string>> read_session_goal(const Store& store,
                                                     std::string_view session_id);

// The host id and client label stored with a session.
struct SessionHostRow {
  std::optional<std::string> host_id;
  std::optional<std::string> client_label;
};
inline constexpr auto kSessionHostColumns = row_columns<SessionHostRow>(
    column(0, &SessionHostRow::host_id), column(1, &SessionHostRow::client_label));
// The session's host id and client label; nothing when it has no row.
Result<std::optional<SessionHostRow>> read_session_host(const Store& store,
                                                        std::string_view session_id);

// Deletes the session's pending actions and its row (its messages, events,
// tool calls, goals and checkpoints go with the row) in one transaction.
// True when a session row was deleted.
Result<bool> delete_session_rows(const Store& store, std::string_view session_id);
// The same inside the caller's transaction.
Result<bool> delete_session_rows(Connection& conn, std::string_view session_id);

// The ids of every stored session: those of the session rows and those
// that pending actions name, in id order.
Result<std::vector<std::string>> list_session_ids(const Store& store);

// Deletes, in one transaction, the pending actions and the row of each
// session in `ids`, one session after the other; returns the number of
// session rows deleted.
Result<std::int64_t> delete_sessions(const Store& store, const std::vector<std::string>& ids);

// One stored message; the JSON columns are kept as text for the caller.
struct MessageRow {
  std::int64_t seq = 0;
  std::string role;
  std::optional<std::string> kind;
  std::string content_json;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> usage_json;
  std::int64_t ts_ms = 0;
  std::optional<std::string> tool_use_blocks_json;
  std::optional<std::string> thinking_blocks_json;

  bool operator==(const MessageRow&) const = default;
};

// Columns: seq, role, kind, content_json, tool_call_id, tool_name,
// usage_json, ts_ms, tool_use_blocks_json, thinking_blocks_json.
inline constexpr auto kMessageColumns = row_columns<MessageRow>(
    column(0, &MessageRow::seq), column(1, &MessageRow::role), column(2, &MessageRow::kind),
    column(3, &MessageRow::content_json), column(4, &MessageRow::tool_call_id),
    column(5, &MessageRow::tool_name), column(6, &MessageRow::usage_json),
    column(7, &MessageRow::ts_ms), column(8, &MessageRow::tool_use_blocks_json),
    column(9, &MessageRow::thinking_blocks_json));
Result<MessageRow> map_message_row(const Statement& row);
Result<std::optional<MessageRow>> next_message_row(Statement& stmt);

// The session's messages in seq order, on a connection already held.
Result<std::vector<MessageRow>> query_session_messages(Connection& conn,
                                                       std::string_view session_id);
Result<std::vector<MessageRow>> load_session_messages(const Store& store,
                                                      std::string_view session_id);

// Replaces the session's messages by `rows` in one transaction; on a failure
// nothing changes.
Status replace_session_messages(const Store& store, std::string_view session_id,
                                const std::vector<MessageRow>& rows);

// Makes `rows` the session's stored messages after the window's older ones
// (history_window.hpp), which stay as they are, on an open store whose
// connection the caller holds, inside the caller's transaction; rows[i] is
// stored under seq at + i (its own seq is not read). The store holding
// exactly the older rows and the window's unchanged ones, only the rows
// after them are inserted; otherwise every stored message from `at` on is
// replaced, but for the stored answers of calls that `rows` hold without an
// answer (written meanwhile by a decision on a held call): they are kept,
// each in its place (tool_answer_position). A history write never removes
// an answer it did not write. The default window replaces the whole
// history.
Status store_session_messages(OpenStore& open, std::string_view session_id,
                              const std::vector<MessageRow>& rows, HistoryWindow window = {});

// The stored answer (content) of the session's tool call; nothing when its
// history holds none.
Result<std::optional<std::string>> load_tool_answer(const Store& store, std::string_view session_id,
                                                    std::string_view tool_call_id);

// Appends one message after the session's last (seq = the highest stored
// seq + 1, 0 for a session without messages; `row.seq` is ignored).
Status append_session_message(const Store& store, std::string_view session_id,
                              const MessageRow& row);

// The writes of a message posted to a session, inside the caller's
// transaction: the session row as upsert_session writes it, then `before`
// (may be empty) on the held store, then the message appended as
// append_session_message does.
Status write_posted_message(OpenStore& open, const SessionUpsert& upsert, const MessageRow& row,
                            const std::function<Status(OpenStore&)>& before = {});

// The content of a synthetic tool result: {"error": reason, "status": "error"}
// compact, keys in that order.
std::string synthetic_tool_result_json(std::string_view reason);

// Inserts `row` under `seq` (its own seq is ignored), on a connection the
// caller holds (inside its transaction).
Status insert_message_at(Connection& conn, std::string_view session_id, std::int64_t seq,
                         const MessageRow& row);

// Where the answer of the call `tool_call_id` belongs among `rows` (a
// session's messages in seq order): right after the assistant message that
// asked for it and the answers that follow it of the calls it lists before
// this one, so that each call's answer comes before the answers of its
// turn's later calls and before any later message. Nothing when no message
// asked for the call.
std::optional<std::size_t> tool_answer_position(const std::vector<MessageRow>& rows,
                                                std::string_view tool_call_id);

// Stores `answer` (a "tool" message; its seq is ignored) in its place
// (tool_answer_position), the messages after it moved down one seq; after
// the session's messages (seq = the number of message rows the session has)
// when no message asked for its call. Nothing when a "tool" message for its
// call id exists already. On a connection the caller holds (inside its
// transaction, else in one of its own).
Status answer_tool_call(Connection& conn, std::string_view session_id, const MessageRow& answer);

// The synthetic error answer of a tool call, stamped now.
MessageRow synthetic_tool_answer(std::string_view tool_call_id, std::string_view tool_name,
                                 std::string_view reason);

// Answers the action's tool call with a synthetic error result in its
// session's messages, in its place (answer_tool_call), unless a "tool"
// message for that call id exists. The failure is returned
// (and, from the Store form, logged as a warning); when the session's
// messages cannot be read nothing is written, since the check for an
// existing answer and the next seq both depend on them.
Status write_orphan_tool_result(const Store& store, const PendingAction& action,
                                std::string_view reason);
// The same on a connection the caller holds (inside its transaction), not
// logged.
Status write_orphan_tool_result(Connection& conn, const PendingAction& action,
                                std::string_view reason);

// Rejects every call the session holds (reject_session_pending) and, unless
// `reason` is empty (a deleted session has no history to answer in),
// answers each with a synthetic error result saying `reason`, on a
// connection the caller holds, inside its transaction. Returns the actions
// rejected.
Result<std::vector<PendingAction>> reject_and_answer_session_pending(Connection& conn,
                                                                     std::string_view session_id,
                                                                     std::int64_t now_ms,
                                                                     std::string_view reason);

}  // namespace korvend::store
