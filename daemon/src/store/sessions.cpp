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
  SessionRow out;
  Result<std::string> id = row.column_text(0);
  if (!id) return fail(id.error());
  Result<std::string> status = row.column_text(1);
  if (!status) return fail(status.error());
  Result<std::optional<std::string>> goal = row.column_optional_text(2);
  if (!goal) return fail(goal.error());
  Result<std::int64_t> created = row.column_integer(3);
  if (!created) return fail(created.error());
  Result<std::int64_t> updated = row.column_integer(4);
  if (!updated) return fail(updated.error());
  Result<std::optional<std::string>> checkpoint = row.column_optional_text(5);
  if (!checkpoint) return fail(checkpoint.error());
  out.id = std::move(*id);
  out.status = std::move(*status);
  out.goal = std::move(*goal);
  out.created_at_ms = *created;
  out.updated_at_ms = *updated;
  out.last_checkpoint_json = std::move(*checkpoint);
  return out;
}

Result<std::optional<SessionRow>> next_session_row(Statement& stmt) {
  return next_row(stmt, map_session_row);
}

Result<std::vector<SessionRow>> list_incomplete_sessions(const Store& store) {
  return with_connection(store, [](Connection& conn) -> Result<std::vector<SessionRow>> {
    Result<Statement> stmt = conn.prepare(
        fmt::format("{}WHERE s.status NOT IN ('completed', 'aborted', 'failed', 'error') "
                    "ORDER BY s.created_at_ms ASC",
                    kSessionRowSelect));
    if (!stmt) return fail(stmt.error());
    return collect_rows(*stmt, map_session_row);
  });
}

Result<MessageRow> map_message_row(const Statement& row) {
  MessageRow out;
  Result<std::int64_t> seq = row.column_integer(0);
  if (!seq) return fail(seq.error());
  Result<std::string> role = row.column_text(1);
  if (!role) return fail(role.error());
  Result<std::optional<std::string>> kind = row.column_optional_text(2);
  if (!kind) return fail(kind.error());
  Result<std::string> content = row.column_text(3);
  if (!content) return fail(content.error());
  Result<std::optional<std::string>> tool_call_id = row.column_optional_text(4);
  if (!tool_call_id) return fail(tool_call_id.error());
  Result<std::optional<std::string>> tool_name = row.column_optional_text(5);
  if (!tool_name) return fail(tool_name.error());
  Result<std::optional<std::string>> usage = row.column_optional_text(6);
  if (!usage) return fail(usage.error());
  Result<std::int64_t> ts = row.column_integer(7);
  if (!ts) return fail(ts.error());
  Result<std::optional<std::string>> tool_use = row.column_optional_text(8);
  if (!tool_use) return fail(tool_use.error());
  Result<std::optional<std::string>> thinking = row.column_optional_text(9);
  if (!thinking) return fail(thinking.error());
  out.seq = *seq;
  out.role = std::move(*role);
  out.kind = std::move(*kind);
  out.content_json = std::move(*content);
  out.tool_call_id = std::move(*tool_call_id);
  out.tool_name = std::move(*tool_name);
  out.usage_json = std::move(*usage);
  out.ts_ms = *ts;
  out.tool_use_blocks_json = std::move(*tool_use);
  out.thinking_blocks_json = std::move(*thinking);
  return out;
}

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
