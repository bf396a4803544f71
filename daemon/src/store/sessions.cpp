#include "daemon/src/store/sessions.hpp"

#include <nlohmann/json.hpp>

#include "base/src/clock.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"

namespace korvend::store {
namespace {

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

Result<std::vector<SessionRow>> list_incomplete_sessions(const Store& store) {
  return with_connection(store, [](Connection& conn) -> Result<std::vector<SessionRow>> {
    Result<Statement> stmt =
        conn.prepare(fmt::format("{}WHERE s.status NOT IN ('completed', "
                                 "'aborted', 'failed', 'error') "
                                 "ORDER BY s.created_at_ms ASC",
                                 kSessionRowSelect));
    if (!stmt) return fail(stmt.error());
    return collect_rows(*stmt, map_session_row);
  });
}

Result<MessageRow> map_message_row(const Statement& row) { return read_row(row, kMessageColumns); }

Result<std::optional<MessageRow>> next_message_row(Statement& stmt) {
  return next_row(stmt, map_message_row);
}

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

std::string synthetic_tool_result_json(std::string_view reason) {
  // Written by hand: the key order is part of the stored form.
  std::string text = json::compact(nlohmann::json(std::string(reason)));
  return fmt::format("{{\"error\":{},\"status\":\"error\"}}", text);
}

void write_orphan_tool_result(const Store& store, const PendingAction& action,
                              std::string_view reason) {
  Status written = with_connection(store, [&](Connection& conn) -> Status {
    // Reading the messages and inserting the answer under one lock keeps the
    // seq and the duplicate check consistent with what is inserted.
    Result<std::vector<MessageRow>> rows = query_session_messages(conn, action.session_id);
    if (!rows) return fail(rows.error());
    for (const MessageRow& row : *rows) {
      if (row.role == "tool" && row.tool_call_id == action.tool_call_id) return {};
    }
    Result<std::int64_t> inserted = conn.execute(
        "INSERT INTO messages(session_id, seq, role, kind, content_json, tool_call_id, tool_name, "
        "usage_json, ts_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        action.session_id, static_cast<std::int64_t>(rows->size()), "tool", std::nullopt,
        synthetic_tool_result_json(reason), action.tool_call_id, action.tool_name, std::nullopt,
        now_ms());
    if (!inserted) return fail(inserted.error());
    return {};
  });
  if (!written) warn_synthetic_result_failed(action, written.error());
}

}  // namespace korvend::store
