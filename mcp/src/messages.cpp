/*
 * Builds the JSON-RPC messages the client sends and takes apart the ones that come back. Incoming
 * JSON may have any shape, so lookups test for an object first and report a gap as a null pointer
 * or an empty field instead of throwing. The pointers handed out lead into the message passed in,
 * which must outlive them. `mcp_check_response` judges the parts that `mcp_answer_parts` gathers,
 * while `mcp_json_value_count` works on raw text, before a tree exists.
 */
#include "mcp/src/messages.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/src/ids.hpp"

namespace korvend::mcp {

nlohmann::json mcp_initialize_params() {
  return {{"protocolVersion", kMcpProtocolVersion},
          {"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "qz"}, {"version", "0.1.0"}}}};
}

nlohmann::json mcp_request_message(std::string_view method,
                                   const std::optional<nlohmann::json>& params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", uuid_v4()}, {"method", method}};
  if (params) message["params"] = *params;
  return message;
}

nlohmann::json mcp_initialized_notification() {
  return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
}

nlohmann::json mcp_tool_call_params(std::string name, nlohmann::json arguments) {
  return {{"_meta", {{"progressToken", uuid_v4()}}},
          {"name", std::move(name)},
          {"arguments", std::move(arguments)}};
}

namespace {

// A member whose value is JSON null still gives a non-null pointer; only an absent key or a
// non-object gives nullptr.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

const nlohmann::json* mcp_request_progress_token(const nlohmann::json& request) {
  const nlohmann::json* params = member(request, "params");
  const nlohmann::json* meta = params == nullptr ? nullptr : member(*params, "_meta");
  return meta == nullptr ? nullptr : member(*meta, "progressToken");
}

const nlohmann::json* mcp_notification_progress_token(const nlohmann::json& message) {
  const nlohmann::json* method = member(message, "method");
  if (method == nullptr || *method != kMcpProgressMethod) return nullptr;
  const nlohmann::json* params = member(message, "params");
  return params == nullptr ? nullptr : member(*params, "progressToken");
}

bool mcp_notification_belongs_to(const nlohmann::json& message, const nlohmann::json* token) {
  const nlohmann::json* method = member(message, "method");
  if (method == nullptr || *method != kMcpProgressMethod) return true;
  const nlohmann::json* carried = mcp_notification_progress_token(message);
  // Two missing tokens do not match: a progress notification without a token is turned away even
  // when the request sent none.
  return carried != nullptr && token != nullptr && *carried == *token;
}

McpAnswerParts mcp_answer_parts(const nlohmann::json& answer) {
  McpAnswerParts parts;
  if (!answer.is_object()) return parts;
  auto jsonrpc = answer.find("jsonrpc");
  parts.jsonrpc_2 = jsonrpc != answer.end() && *jsonrpc == "2.0";
  if (auto error = answer.find("error"); error != answer.end()) {
    // Set before the shape is looked at, so an `error` of any kind leaves this field filled and
    // the answer counts as failed.
    parts.error = "unknown MCP error";
    if (error->is_object()) {
      if (auto text = error->find("message"); text != error->end() && text->is_string()) {
        parts.error = text->get<std::string>();
      }
    }
  }
  if (auto result = answer.find("result"); result != answer.end()) parts.result = &*result;
  return parts;
}

bool mcp_answers_request(const nlohmann::json& answer, const nlohmann::json& request_id) {
  const nlohmann::json* id = member(answer, "id");
  if (id == nullptr) return false;
  if (*id == request_id) return true;
  return id->is_null() && member(answer, "error") != nullptr;
}

Result<nlohmann::json> mcp_check_response(std::string_view client_name, std::string_view method,
                                          nlohmann::json answer) {
  McpAnswerParts parts = mcp_answer_parts(answer);
  if (!parts.jsonrpc_2) return fail("MCP response must be JSON-RPC 2.0");
  // Tested before the result, so an answer holding both `error` and `result` fails.
  if (parts.error) {
    return failf("MCP method `{}` failed for `{}`: {}", method, client_name, *parts.error);
  }
  if (parts.result == nullptr) return failf("MCP response missing result for method `{}`", method);
  // `parts.result` points to const, so the value is moved out through `answer` itself.
  return std::move(answer["result"]);
}

// The first character that is not blank counts the whole value, a colon counts a member's value,
// and a comma directly inside an array counts the next element. `[1,[2]]` gives 1 at the bracket,
// 2 at `1`, 3 at the comma and 4 at `2`.
std::size_t mcp_json_value_count(std::string_view text, std::size_t stop_after) {
  std::size_t count = 0;
  bool in_string = false;
  bool escaped = false;
  // After a '[': its first element, unless the array is empty, is a value.
  bool array_opened = false;
  // Whether each open container is an array.
  std::vector<bool> arrays;
  for (char c : text) {
    // Punctuation inside a string counts nothing, and a backslash keeps the character after it
    // from ending the string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (count == 0) count = 1;  // the whole value
    // Runs before the switch because the first element may itself be a bracket: in `[[]]` the
    // second one is counted here and then opens its own array.
    if (array_opened) {
      array_opened = false;
      if (c != ']') ++count;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
        arrays.push_back(true);
        array_opened = true;
        break;
      case '{':
        arrays.push_back(false);
        break;
      case ']':
      case '}':
        if (!arrays.empty()) arrays.pop_back();
        break;
      case ',':
        // A comma in an object counts nothing, since the colon after the next key does.
        if (!arrays.empty() && arrays.back()) ++count;
        break;
      case ':':
        ++count;
        break;
      default:
        break;
    }
    if (count > stop_after) break;
  }
  return count;
}

}  // namespace korvend::mcp
