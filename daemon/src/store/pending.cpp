#include "daemon/src/store/pending.hpp"

#include <array>
#include <limits>
#include <utility>

#include "base/src/json_reader.hpp"
#include "daemon/src/store/rows.hpp"

namespace korvend::store {
namespace {

constexpr std::array<std::pair<std::string_view, PendingStatus>, 7> kStatusNames = {{
    {"pending", PendingStatus::kPending},
    {"approved", PendingStatus::kApproved},
    {"rejected", PendingStatus::kRejected},
    {"executing", PendingStatus::kExecuting},
    {"executed", PendingStatus::kExecuted},
    {"orphaned", PendingStatus::kOrphaned},
    {"expired", PendingStatus::kExpired},
}};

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
  return "pending";
}

PendingStatus pending_status_from_text(std::string_view text) {
  for (const auto& [name, value] : kStatusNames) {
    if (name == text) return value;
  }
  return PendingStatus::kPending;
}

Result<PendingAction> map_pending_action_row(const Statement& row) {
  // The JSON and derived columns first, then the plain ones: when several
  // columns are bad, the first in this order is the one reported.
  Result<std::string> capability_json = row.column_text(5);
  if (!capability_json) return fail(capability_json.error());
  Result<std::string> args_json = row.column_text(6);
  if (!args_json) return fail(args_json.error());
  Result<std::string> stored_source = row.column_text(7);
  if (!stored_source) return fail(stored_source.error());
  Result<std::string> status = row.column_text(8);
  if (!status) return fail(status.error());

  PendingAction action;
  std::optional<nlohmann::json> capability = parse_json_text(*capability_json);
  action.capability_snapshot =
      capability ? std::move(*capability) : nlohmann::json{{"raw", *capability_json}};
  action.args = value_or_default(json::parse(*args_json), nlohmann::json(nullptr));

  Result<std::string> session_id = row.column_text(1);
  if (!session_id) return fail(session_id.error());
  Result<std::string> tool_name = row.column_text(4);
  if (!tool_name) return fail(tool_name.error());
  Result<std::string> id = row.column_text(0);
  if (!id) return fail(id.error());
  Result<std::string> tool_call_id = row.column_text(2);
  if (!tool_call_id) return fail(tool_call_id.error());
  Result<std::string> connector_id = row.column_text(3);
  if (!connector_id) return fail(connector_id.error());
  Result<std::int64_t> created = row.column_integer(9);
  if (!created) return fail(created.error());
  Result<std::int64_t> updated = row.column_integer(10);
  if (!updated) return fail(updated.error());

  bool rule = session_id->empty() || *stored_source == "rule" || tool_name->starts_with("rule:");
  action.source = rule ? "rule" : "chat";
  action.status = pending_status_from_text(*status);
  action.stored_status = std::move(*status);
  action.id = std::move(*id);
  action.session_id = std::move(*session_id);
  action.tool_call_id = std::move(*tool_call_id);
  action.connector_id = std::move(*connector_id);
  action.tool_name = std::move(*tool_name);
  action.created_at_ms = *created;
  action.updated_at_ms = *updated;
  return action;
}

Result<std::optional<PendingAction>> next_pending_action_row(Statement& stmt) {
  return next_row(stmt, map_pending_action_row);
}

bool awaits_decision(const PendingAction& action) { return action.stored_status == "pending"; }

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
    Result<Statement> stmt = conn.prepare(
        fmt::format("SELECT {}, exec_started_at_ms, exec_finished_at_ms FROM pending_actions "
                    "WHERE id = ?1",
                    kPendingActionColumns));
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, id); !bound) return fail(bound.error());
    Result<std::optional<PendingAction>> action = next_pending_action_row(*stmt);
    stmt->reset();
    return action;
  });
}

Result<std::vector<PendingAction>> reconcile_orphaned_pending(const Store& store,
                                                              std::int64_t now_ms) {
  return with_connection(store, [&](Connection& conn) -> Result<std::vector<PendingAction>> {
    Result<Statement> select = conn.prepare(
        fmt::format("SELECT {} FROM pending_actions WHERE status IN ('approved', 'executing')",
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
  });
}

std::int64_t pending_expiry_cutoff(std::int64_t now_ms, std::uint64_t ttl_seconds) {
  __int128 cutoff = static_cast<__int128>(now_ms) - static_cast<__int128>(ttl_seconds) * 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  return cutoff < kMin ? kMin : static_cast<std::int64_t>(cutoff);
}

Result<std::int64_t> expire_stale_pending(const Store& store, std::int64_t now_ms,
                                          std::uint64_t ttl_seconds) {
  if (ttl_seconds == 0) return 0;
  std::int64_t cutoff = pending_expiry_cutoff(now_ms, ttl_seconds);
  return with_connection(store, [&](Connection& conn) {
    return conn.execute(
        "UPDATE pending_actions SET status = 'expired', updated_at_ms = ?1 "
        "WHERE status = 'pending' AND created_at_ms < ?2",
        now_ms, cutoff);
  });
}

}  // namespace korvend::store
