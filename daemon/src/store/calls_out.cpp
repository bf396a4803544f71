/*
 * Keeps a row in `calls_out` for a call from the moment it is noted until it is dropped. The
 * listings share one select list and one row mapper, whose column indexes must agree. Operations
 * on a session as a whole leave out direct invocations through one shared condition, while drops
 * by id do not look at the source. Nothing here opens a transaction, so whether several writes
 * stand or fall together is up to the caller.
 */
#include "daemon/src/store/calls_out.hpp"

#include <utility>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::store {

namespace {

// Reads the columns by position, in the order of kSelectCallsOut; a change to that list has to be
// made here too. The first column that cannot be read fails the row, and nothing is moved into
// `call` until all seven have been read.
Result<CallOut> map_call_out(const Statement& row) {
  CallOut call;
  Result<std::string> session_id = row.column_text(0);
  if (!session_id) return fail(session_id.error());
  Result<std::string> tool_call_id = row.column_text(1);
  if (!tool_call_id) return fail(tool_call_id.error());
  Result<std::string> connector_id = row.column_text(2);
  if (!connector_id) return fail(connector_id.error());
  Result<std::string> tool_name = row.column_text(3);
  if (!tool_name) return fail(tool_name.error());
  Result<std::string> args_json = row.column_text(4);
  if (!args_json) return fail(args_json.error());
  Result<std::string> source = row.column_text(5);
  if (!source) return fail(source.error());
  Result<std::int64_t> started = row.column_integer(6);
  if (!started) return fail(started.error());
  call.session_id = std::move(*session_id);
  call.tool_call_id = std::move(*tool_call_id);
  call.connector_id = std::move(*connector_id);
  call.tool_name = std::move(*tool_name);
  // Stored by this daemon as compact JSON; a row that does not parse keeps
  // its text, so that the call is still audited and answered.
  json::ReadResult<nlohmann::json> args = json::parse(*args_json);
  // Building the JSON value from a std::string makes a JSON string and does not parse it again: a
  // stored {"a": becomes a string holding those five characters. Code that takes `args` for an
  // object has to allow for that.
  call.args = args ? std::move(*args) : nlohmann::json(std::move(*args_json));
  call.source = std::move(*source);
  call.started_at_ms = *started;
  return call;
}

}  // namespace

// Returns success only once the insert has run, so a caller that hands the call off after a
// success has its row stored. An error from preparing, binding or executing is passed on as it is.
Status note_call_out(OpenStore& open, const CallOut& call) {
  // Kept prepared: a note is stored before every call a run hands off.
  Result<Statement*> insert = prepare_cached(
      open,
      "INSERT INTO calls_out (session_id, tool_call_id, connector_id, tool_name, args_json, "
      "source, started_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert) return fail(insert.error());
  if (Status bound =
          (*insert)->bind_all(call.session_id, call.tool_call_id, call.connector_id, call.tool_name,
                              json::compact(call.args), call.source, call.started_at_ms);
      !bound) {
    return fail(bound.error());
  }
  if (Result<std::int64_t> inserted = (*insert)->execute(); !inserted) {
    return fail(inserted.error());
  }
  return {};
}

// The calls of a session's runs: a direct invocation names a session id
// without being a call of its runs.
constexpr char kOfSessionRuns[] = "source <> 'connector_invoke'";

// Ends without a WHERE or ORDER BY, so that each listing can add its own.
constexpr char kSelectCallsOut[] =
    "SELECT session_id, tool_call_id, connector_id, tool_name, args_json, source, "
    "started_at_ms FROM calls_out";

// The order comes from the id column, which the insert leaves to the database, and not from
// started_at_ms, since two calls can start in the same millisecond.
Result<std::vector<CallOut>> list_calls_out(Connection& conn) {
  Result<Statement> stmt = conn.prepare(std::string(kSelectCallsOut) + " ORDER BY id");
  if (!stmt) return fail(stmt.error());
  return collect_rows(*stmt, map_call_out);
}

Result<std::vector<CallOut>> list_session_calls_out(Connection& conn, std::string_view session_id) {
  // Only constant text is joined into the SQL; the session id is bound as ?1.
  Result<Statement> stmt =
      conn.prepare(std::string(kSelectCallsOut) + " WHERE session_id = ?1 AND " + kOfSessionRuns +
                   " ORDER BY id");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(session_id); !bound) return fail(bound.error());
  return collect_rows(*stmt, map_call_out);
}

// Has no condition on the source, so a direct invocation's row goes too when its session and call
// id are given. The pair is needed because a tool call id can occur in more than one session.
constexpr char kDropCallOut[] = "DELETE FROM calls_out WHERE session_id = ?1 AND tool_call_id = ?2";

Status drop_calls_out(Connection& conn, std::string_view session_id,
                      const std::vector<std::string>& tool_call_ids) {
  if (tool_call_ids.empty()) return {};
  // One statement for them all: a run's close drops every call it made.
  Result<Statement> drop = conn.prepare(kDropCallOut);
  if (!drop) return fail(drop.error());
  // Stops at the first failure. The rows deleted before it stay deleted unless the caller's
  // transaction is rolled back. The count of deleted rows is not looked at, so an id without a row
  // is no error.
  for (const std::string& id : tool_call_ids) {
    if (Status bound = drop->bind_all(session_id, id); !bound) return fail(bound.error());
    if (Result<std::int64_t> dropped = drop->execute(); !dropped) return fail(dropped.error());
  }
  return {};
}

// Differs from the list form in taking the OpenStore, which prepare_cached needs to find the
// statement again on the next call.
Status drop_call_out(OpenStore& open, std::string_view session_id, std::string_view tool_call_id) {
  Result<Statement*> drop = prepare_cached(open, kDropCallOut);
  if (!drop) return fail(drop.error());
  if (Status bound = (*drop)->bind_all(session_id, tool_call_id); !bound)
    return fail(bound.error());
  if (Result<std::int64_t> dropped = (*drop)->execute(); !dropped) return fail(dropped.error());
  return {};
}

// Uses the same condition as list_session_calls_out, so the rows dropped are the ones that listing
// gives.
Status drop_calls_out(Connection& conn, std::string_view session_id) {
  Result<std::int64_t> dropped = conn.execute(
      std::string("DELETE FROM calls_out WHERE session_id = ?1 AND ") + kOfSessionRuns, session_id);
  if (!dropped) return fail(dropped.error());
  return {};
}

}  // namespace korvend::store
