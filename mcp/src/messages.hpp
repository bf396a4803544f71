// The JSON-RPC 2.0 messages the MCP client sends and the check every answer
// passes. Messages are dynamic JSON values, so they are written with their
// keys in ascending byte order ("id", "jsonrpc", "method", "params").
//
// Pure functions; safe from any thread (request ids come from the random
// UUID generator).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace korvend::mcp {

inline constexpr char kMcpProtocolVersion[] = "2025-11-25";

// {"capabilities":{},"clientInfo":{"name":"qz","version":"0.1.0"},
//  "protocolVersion":"2025-11-25"}: the client offers no capabilities.
nlohmann::json mcp_initialize_params();

// A request with a new random version-4 UUID as its id; `params` only when
// given.
nlohmann::json mcp_request_message(std::string_view method,
                                   const std::optional<nlohmann::json>& params);

// {"jsonrpc":"2.0","method":"notifications/initialized"}
nlohmann::json mcp_initialized_notification();

inline constexpr char kMcpProgressMethod[] = "notifications/progress";

// The params of a "tools/call":
//   {"_meta":{"progressToken":"<token>"},"arguments":...,"name":...}
// A server sends progress notifications only for a request that asks for
// them with a token, so every call carries one of its own: a new random
// version-4 UUID, distinct from the request's id.
nlohmann::json mcp_tool_call_params(std::string name, nlohmann::json arguments);

// The token a request message carries at "params._meta.progressToken";
// null when it has none.
const nlohmann::json* mcp_request_progress_token(const nlohmann::json& request);

// The token of a "notifications/progress" message (its params'
// `progressToken`); null for any other message and for a progress
// notification without one.
const nlohmann::json* mcp_notification_progress_token(const nlohmann::json& message);

// Whether a server message with a `method`, arriving while a request runs,
// belongs to the request whose progress token is `token` (null: it sent
// none). A progress notification belongs to it only when it carries that
// token; a notification of any other method is not tied to a token.
bool mcp_notification_belongs_to(const nlohmann::json& message, const nlohmann::json* token);

// The JSON values in `text` (the whole value, every member's value, every
// array element), counted from its punctuation without building them: what
// a parsed tree of the text would hold. Text that is not JSON gets a count
// the parse then refuses anyway. Stops counting once past `stop_after`.
std::size_t mcp_json_value_count(std::string_view text, std::size_t stop_after);

// What the checks of an answer look at: whether its `jsonrpc` is "2.0";
// when it has an `error` member (whatever its value, null included), that
// error's string `message`, else "unknown MCP error"; its `result` member,
// if any.
struct McpAnswerParts {
  bool jsonrpc_2 = false;
  std::optional<std::string> error;
  const nlohmann::json* result = nullptr;  // points into the answer
};
McpAnswerParts mcp_answer_parts(const nlohmann::json& answer);

// Whether an answer (an object with an `id`) is the one to the request whose
// id is `request_id`: its `id` is that id, or it is an error with a null
// `id` (JSON-RPC's answer to a request whose id the server could not read).
bool mcp_answers_request(const nlohmann::json& answer, const nlohmann::json& request_id);

// The `result` of an answer (whatever its value, null included). Errors:
// "MCP response must be JSON-RPC 2.0" without `jsonrpc` "2.0"; "MCP method
// `{method}` failed for `{client}`: {message}" when an `error` member is
// present (its string `message`, else "unknown MCP error"); "MCP response
// missing result for method `{method}`". The answer's id is not compared
// here (each transport pairs answers with requests). The result is taken
// out of `answer`, not copied.
Result<nlohmann::json> mcp_check_response(std::string_view client_name, std::string_view method,
                                          nlohmann::json answer);

}  // namespace korvend::mcp
