#include "daemon/src/store/session_events.hpp"

#include <exception>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "daemon/src/store/rows.hpp"

namespace korvend::store {
namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO session_events(session_id, seq, ts_ms, event_json)\n"
    "                 VALUES (?1, ?2, ?3, ?4)";

Result<std::int64_t> next_seq(OpenStore& open, std::string_view session_id) {
  if (auto cached = open.seq_cache.find(std::string(session_id)); cached != open.seq_cache.end()) {
    return cached->second + 1;
  }
  Result<Statement> stmt =
      open.conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
  Result<bool> row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("MAX(seq) returned no row");
  Result<std::int64_t> max = stmt->column_integer(0);
  stmt->reset();
  if (!max) return fail(max.error());
  return *max + 1;
}

Result<std::vector<SessionEventRow>> query_page(Connection& conn, std::string_view session_id,
                                                std::int64_t after) {
  Result<Statement> stmt = conn.prepare(
      "SELECT seq, ts_ms, event_json FROM session_events\n"
      "WHERE session_id = ?1 AND seq > ?2\n"
      "ORDER BY seq ASC\n"
      "LIMIT ?3");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(session_id, after, kSessionEventPage); !bound) {
    return fail(bound.error());
  }
  return collect_rows(*stmt, map_session_event_row);
}

LoadedEvent load_row(const SessionEventRow& row, std::string_view session_id) {
  json::ReadResult<nlohmann::json> value = json::parse(row.event_json);
  if (value && value->is_object()) {
    // Keys already stored win over the row's values.
    value->emplace("seq", row.seq);
    value->emplace("session_id", std::string(session_id));
    value->emplace("ts_ms", row.ts_ms);
  }
  return LoadedEvent{row.seq, std::move(value)};
}

}  // namespace

Result<nlohmann::json> append_session_event(const Store& store, std::string_view session_id,
                                            nlohmann::json event) {
  const std::int64_t ts_ms = now_ms();
  return with_open_store(store, [&](OpenStore& open) -> Result<nlohmann::json> {
    Result<std::int64_t> seq = next_seq(open, session_id);
    if (!seq) return fail(seq.error());
    if (event.is_object()) {
      event["seq"] = *seq;
      if (!event.contains("session_id")) event["session_id"] = std::string(session_id);
    }
    std::string text;
    try {
      text = json::compact(event);
    } catch (const std::exception& e) {
      return fail(Error(e.what()).context("序列化会话事件"));
    }
    Result<Transaction> tx = Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    Result<std::int64_t> inserted = open.conn.execute(kInsertEvent, session_id, *seq, ts_ms, text);
    if (!inserted) return fail(inserted.error());  // the transaction rolls back
    if (Status committed = tx->commit(); !committed) return fail(committed.error());
    open.seq_cache.insert_or_assign(std::string(session_id), *seq);
    return std::move(event);
  });
}

Result<std::vector<LoadedEvent>> load_session_events_after(const Store& store,
                                                           std::string_view session_id,
                                                           std::int64_t after) {
  std::vector<LoadedEvent> out;
  for (;;) {
    Result<std::vector<SessionEventRow>> page = with_connection(
        store, [&](Connection& conn) { return query_page(conn, session_id, after); });
    if (!page) return fail(page.error());
    for (const SessionEventRow& row : *page) out.push_back(load_row(row, session_id));
    if (static_cast<std::int64_t>(page->size()) < kSessionEventPage) return out;
    after = page->back().seq;
  }
}

std::vector<nlohmann::json> parsed_events(std::vector<LoadedEvent> loaded) {
  std::vector<nlohmann::json> out;
  out.reserve(loaded.size());
  for (LoadedEvent& event : loaded) {
    if (event.value) out.push_back(std::move(*event.value));
  }
  return out;
}

Result<std::optional<std::string>> read_session_status(const Store& store,
                                                       std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::optional<std::string>> {
    Result<Statement> stmt = conn.prepare("SELECT status FROM sessions WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    Result<std::optional<std::string>> status =
        next_row(*stmt, [](const Statement& row) { return row.column_text(0); });
    stmt->reset();
    return status;
  });
}

Result<bool> session_has_events(const Store& store, std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<bool> {
    Result<Statement> stmt =
        conn.prepare("SELECT EXISTS(SELECT 1 FROM session_events WHERE session_id = ?1)");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    Result<std::optional<std::int64_t>> found =
        next_row(*stmt, [](const Statement& row) { return row.column_integer(0); });
    stmt->reset();
    if (!found) return fail(found.error());
    return found->value_or(0) != 0;
  });
}

}  // namespace korvend::store
