// Calls out: the calls a session's run (or a direct invocation, source
// "connector_invoke", or a research run's expert) handed to their connector (a client
// host, an MCP server, a built-in tool) whose answer its history does not
// hold yet, as stored in `calls_out`. A call's row is stored before it is
// handed off; the commit that stores its answer in the history drops it
// (every write of a tool answer in sessions.hpp does), and so does deleting
// its session. A row a crash left is a call that may have run: start-up
// audits and answers it.
//
// The operations run on a connection the caller holds (store.hpp): inside
// its transaction, or on their own as one short write.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

struct CallOut {
  std::string session_id;
  std::string tool_call_id;
  std::string connector_id;
  std::string tool_name;
  nlohmann::json args;
  std::string source;  // the audit record's source ("chat")
  std::int64_t started_at_ms = 0;
};

// Stores the call as handed off, on an open store whose connection the
// caller holds.
Status note_call_out(OpenStore& open, const CallOut& call);

// Every call out, oldest first.
Result<std::vector<CallOut>> list_calls_out(Connection& conn);

// The calls out of the session's runs, oldest first (not a direct
// invocation's that names the session id).
Result<std::vector<CallOut>> list_session_calls_out(Connection& conn, std::string_view session_id);

// Drops the calls of the session whose ids are given (a run's calls whose
// audit records are stored where no answer in a history drops them, and a
// call whose answer goes in the history).
Status drop_calls_out(Connection& conn, std::string_view session_id,
                      const std::vector<std::string>& tool_call_ids);

// drop_calls_out of one call, with the statement kept prepared on `open`:
// a run's steps store the answers of its calls this way.
Status drop_call_out(OpenStore& open, std::string_view session_id, std::string_view tool_call_id);

// Drops the calls out of the session's runs (not a direct invocation's), on
// a connection the caller holds (inside its transaction).
Status drop_calls_out(Connection& conn, std::string_view session_id);

}  // namespace korvend::store
