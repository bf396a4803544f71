/*
 * Reads the daemon from two sides: HTTP calls to its routes, and SQL run directly on the SQLite
 * file in its data directory. The lookups build their SQL with quoted() and go through query(),
 * which opens the file anew each time. The daemon is reached through a reference to its owner's
 * pointer, so that pointer must be set whenever a call or a query is made.
 */
#include "tests/workout/ledger.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/support/sqlite_file.hpp"

namespace korvend::testing::workout {

HttpResult Reader::call(const std::string& method, const std::string& path,
                        const std::string& body) const {
  HttpResult r = daemon_->api_call(method, path, body, std::chrono::seconds(15));
  // Calls to these two routes are left out of the verbose trace; the answer is returned all the
  // same.
  if (verbose_ && path.find("/chain/verify") == std::string::npos &&
      path.find("/tool_calls") == std::string::npos) {
    std::fprintf(stderr, "  %s %s -> %ld %s\n", method.c_str(), path.c_str(), r.status,
                 r.body.substr(0, 300).c_str());
  }
  return r;
}

// A body that is not JSON (no answer in time, a text error) reads as an
// empty object, whose fields all take their defaults.
Json Reader::json_of(const HttpResult& r) {
  Json body = Json::parse(r.body, nullptr, false);
  return body.is_discarded() ? Json::object() : body;
}

std::string Reader::db_path() const { return (daemon_->data_dir() / "korvend.sqlite").string(); }

Rows Reader::query(const std::string& sql) const {
  // With no store file yet, counts read as 0 and the other lookups as nullopt, just as when no row
  // matches.
  if (!std::filesystem::exists(db_path())) return {};
  SqliteFile db(db_path());
  return db.rows(sql);
}

std::string Reader::quoted(const std::string& text) {
  std::string out = "'";
  // Doubling each quote keeps it inside the SQL literal: it's becomes 'it''s'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

int Reader::session_rows(const std::string& id) const {
  auto rows = query("SELECT COUNT(*) FROM sessions WHERE id = " + quoted(id));
  return rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
}

int Reader::stored_message_count(const std::string& id, const std::string& text) const {
  auto rows = query("SELECT COUNT(*) FROM messages WHERE session_id = " + quoted(id) +
                    " AND role = 'user' AND content_json LIKE " + quoted("%" + text + "%"));
  return rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
}

std::optional<std::string> Reader::action_status(const std::string& action) const {
  auto rows = query("SELECT status FROM pending_actions WHERE id = " + quoted(action));
  if (rows.empty()) return std::nullopt;
  // A row whose status is NULL also gives nullopt, so the caller can't tell it from a missing row.
  return rows[0][0];
}

std::optional<std::pair<std::string, int64_t>> Reader::done_after(const std::string& id,
                                                                  int64_t seq) const {
  // The bound is strict: with seq 7 and `done` events at 7, 9 and 12, the one at 9 is returned.
  auto rows = query(
      "SELECT json_extract(event_json, '$.status'), ts_ms FROM session_events WHERE "
      "session_id = " +
      quoted(id) + " AND seq > " + std::to_string(seq) +
      " AND json_extract(event_json, '$.type') = 'done' ORDER BY seq LIMIT 1");
  if (rows.empty()) return std::nullopt;
  // A `done` without a status still counts as found, with an empty status.
  return std::pair{rows[0][0].value_or(""), std::stoll(rows[0][1].value_or("0"))};
}

}  // namespace korvend::testing::workout
