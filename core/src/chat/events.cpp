/*
 * Builds chat events, answers questions about them and turns them into JSON. The json_record
 * overloads tie wire keys to payload members, and json_union ties type words to the variant's
 * alternatives; json::to_value and json::union_kind_name work from these descriptions. The
 * constructors fill one payload and return it as a ChatEvent, while the accessors pick a branch at
 * compile time for the payload held. Three kinds have no status member in their payload, so
 * chat_event_status and chat_event_to_json both spell out the fixed word and must agree on it.
 */
#include "core/src/chat/events.hpp"

#include <exception>
#include <type_traits>

namespace korvend::chat {

namespace event_kind {

constexpr auto json_record(json::Tag<Text>) {
  return json::record<Text>("Text", json::required("content", &Text::content),
                            json::defaulted("provenance", &Text::provenance).omit_when_none());
}
constexpr auto json_record(json::Tag<TextDelta>) {
  using K = TextDelta;
  return json::record<K>("TextDelta", json::required("content", &K::content),
                         json::defaulted("provenance", &K::provenance).omit_when_none());
}
constexpr auto json_record(json::Tag<ReasoningDelta>) {
  using K = ReasoningDelta;
  return json::record<K>("ReasoningDelta", json::required("content", &K::content),
                         json::defaulted("provenance", &K::provenance).omit_when_none());
}
// The text of this kind sits under delta, not content. Only tool_call_id may be missing; a piece
// without an id still carries its index.
constexpr auto json_record(json::Tag<ToolArgumentsDelta>) {
  using K = ToolArgumentsDelta;
  return json::record<K>("ToolArgumentsDelta",
                         json::defaulted("tool_call_id", &K::tool_call_id).omit_when_none(),
                         json::required("index", &K::index), json::required("delta", &K::delta));
}
constexpr auto json_record(json::Tag<ToolCall>) {
  using K = ToolCall;
  return json::record<K>(
      "ToolCall", json::required("tool_call_id", &K::tool_call_id),
      json::required("connector_id", &K::connector_id), json::required("tool_name", &K::tool_name),
      json::required("args", &K::args), json::required("provenance", &K::provenance));
}
constexpr auto json_record(json::Tag<ToolResult>) {
  using K = ToolResult;
  return json::record<K>(
      "ToolResult", json::required("tool_call_id", &K::tool_call_id),
      json::required("connector_id", &K::connector_id), json::required("tool_name", &K::tool_name),
      json::required("result", &K::result), json::required("status", &K::status));
}
constexpr auto json_record(json::Tag<ToolPending>) {
  using K = ToolPending;
  return json::record<K>(
      "ToolPending", json::required("content", &K::content),
      json::required("tool_call_id", &K::tool_call_id),
      json::required("connector_id", &K::connector_id), json::required("tool_name", &K::tool_name),
      json::required("args", &K::args), json::required("provenance", &K::provenance));
}
constexpr auto json_record(json::Tag<GoalUpdate>) {
  using K = GoalUpdate;
  return json::record<K>("GoalUpdate", json::required("content", &K::content),
                         json::required("status", &K::status), json::required("data", &K::data));
}
constexpr auto json_record(json::Tag<Trace>) {
  return json::record<Trace>("Trace", json::required("content", &Trace::content),
                             json::defaulted("data", &Trace::data).omit_when_none());
}
constexpr auto json_record(json::Tag<ErrorMessage>) {
  return json::record<ErrorMessage>("ErrorMessage",
                                    json::required("content", &ErrorMessage::content));
}
constexpr auto json_record(json::Tag<Done>) {
  return json::record<Done>("Done", json::required("status", &Done::status));
}
constexpr auto json_record(json::Tag<ToolDenied>) {
  using K = ToolDenied;
  return json::record<K>("ToolDenied", json::defaulted("content", &K::content).omit_when_none(),
                         json::required("tool_call_id", &K::tool_call_id),
                         json::required("connector_id", &K::connector_id),
                         json::required("tool_name", &K::tool_name),
                         json::required("data", &K::data));
}

// Here rather than beside ChatEvent: argument-dependent lookup finds it in
// the namespace of the variant's alternatives.
constexpr auto json_union(json::Tag<ChatEvent>) {
  // The words match the alternatives by position, so this list must keep the order and length of
  // the ChatEvent variant: index 0 is "text" for Text, index 9 is "error" for ErrorMessage, index
  // 11 is "tool_denied" for ToolDenied. Swapping two words here would mislabel both kinds in the
  // JSON and in chat_event_kind_str.
  return json::tagged_union<ChatEvent>("ChatEvent", "type", "text", "text_delta", "reasoning_delta",
                                       "tool_arguments_delta", "tool_call", "tool_result",
                                       "tool_pending", "goal_update", "trace", "error", "done",
                                       "tool_denied");
}

}  // namespace event_kind

namespace {

using namespace event_kind;

// True for the four kinds that have both connector_id and tool_name; the two accessors for these
// members read them only where it holds. ToolArgumentsDelta is left out although it may have a
// tool_call_id, since it has neither of the two.
template <class K>
constexpr bool kHasToolCall = std::is_same_v<K, ToolCall> || std::is_same_v<K, ToolResult> ||
                              std::is_same_v<K, ToolPending> || std::is_same_v<K, ToolDenied>;

}  // namespace

std::string_view done_status_name(DoneStatus status) { return json::enum_name(status); }

ChatEvent new_text_event(std::string content) { return Text{std::move(content), std::nullopt}; }

ChatEvent new_tool_call_event(ToolCallIds call, nlohmann::json args,
                              records::CapabilitySnapshot snapshot) {
  return ToolCall{std::move(call.tool_call_id), std::move(call.connector_id),
                  std::move(call.tool_name), std::move(args), std::move(snapshot)};
}

ChatEvent new_tool_result_event(ToolCallIds call, nlohmann::json result,
                                records::ToolResultStatus status) {
  return ToolResult{std::move(call.tool_call_id), std::move(call.connector_id),
                    std::move(call.tool_name), std::move(result), status};
}

ChatEvent new_goal_update_event(const SessionGoal& goal) {
  // Each inner pair starts with a string, so nlohmann::json builds an object from the list and not
  // an array. The parent id is wrapped in json to give both arms of the conditional one type, with
  // nullptr turning into JSON null.
  nlohmann::json data = {{"goal_id", goal.id},
                         {"kind", json::enum_name(goal.kind)},
                         {"parent", goal.parent_id ? nlohmann::json(*goal.parent_id) : nullptr}};
  // The goal's status word is copied unchanged, so a cancelled goal keeps its own word in the JSON
  // even though chat_event_status answers "unknown" for it.
  return GoalUpdate{goal.summary, std::string(json::enum_name(goal.status)), std::move(data)};
}

ChatEvent new_trace_event(std::string content, nlohmann::json data) {
  return Trace{std::move(content), std::move(data)};
}

// Null data counts as none, and the record for Trace then drops the key: content "t" gives an
// object with content and type only.
ChatEvent new_plain_trace_event(std::string content) { return Trace{std::move(content), nullptr}; }

ChatEvent model_retry_trace_event(std::string notice) {
  return Trace{std::move(notice), {{"ephemeral", true}, {"source", "model_retry"}}};
}

ChatEvent new_tool_pending_event(ToolCallIds call, nlohmann::json args,
                                 records::CapabilitySnapshot provenance) {
  // Built first because the moves below leave tool_name and connector_id with unspecified
  // contents. For watchlist_add on client_host it reads "awaiting approval for watchlist_add
  // (client_host)".
  std::string content = "awaiting approval for " + call.tool_name + " (" + call.connector_id + ")";
  return ToolPending{std::move(content),
                     std::move(call.tool_call_id),
                     std::move(call.connector_id),
                     std::move(call.tool_name),
                     std::move(args),
                     std::move(provenance)};
}

ChatEvent new_error_event(std::string content) { return ErrorMessage{std::move(content)}; }

ChatEvent new_status_event(DoneStatus status) { return Done{status}; }

std::string_view chat_event_kind_str(const ChatEvent& event) {
  return json::union_kind_name(event);
}

std::optional<std::string> chat_event_status(const ChatEvent& event) {
  // The lambda is instantiated once per kind, and if constexpr drops the branches that would not
  // compile for it. A kind added to the variant without a branch here ends in the last one and has
  // no status.
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, ToolResult>) {
          return std::string(json::enum_name(e.status));
        } else if constexpr (std::is_same_v<K, ToolPending>) {
          return "pending";
        } else if constexpr (std::is_same_v<K, GoalUpdate>) {
          // The payload's status is a plain string, so it is checked against the four known words;
          // callers of this accessor see a closed set, with "unknown" for the rest.
          for (const char* word : {"pending", "active", "done", "failed"}) {
            if (e.status == word) return e.status;
          }
          return "unknown";
        } else if constexpr (std::is_same_v<K, ErrorMessage>) {
          return "error";
        } else if constexpr (std::is_same_v<K, Done>) {
          return std::string(done_status_name(e.status));
        } else if constexpr (std::is_same_v<K, ToolDenied>) {
          return "denied";
        } else {
          return std::nullopt;
        }
      },
      event);
}

std::optional<std::string> event_connector_id(const ChatEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        // This return is dropped at compile time for kinds without the member, where
        // e.connector_id would not compile; those go on to the empty result.
        if constexpr (kHasToolCall<std::decay_t<decltype(e)>>) return e.connector_id;
        return std::nullopt;
      },
      event);
}

std::optional<std::string> event_tool_name(const ChatEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        if constexpr (kHasToolCall<std::decay_t<decltype(e)>>) return e.tool_name;
        return std::nullopt;
      },
      event);
}

std::optional<std::string> event_content(const ChatEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, ToolArgumentsDelta>) {
          return e.delta;
        } else if constexpr (std::is_same_v<K, ToolCall> || std::is_same_v<K, ToolResult> ||
                             std::is_same_v<K, Done>) {
          // None of these three has a content member. A new kind without one must get its own
          // branch or join this list, or the last branch fails to compile for it.
          return std::nullopt;
        } else {
          // The content member of every other kind (optional for tool_denied).
          return e.content;
        }
      },
      event);
}

Result<nlohmann::json> chat_event_to_json(const ChatEvent& event) {
  // A std::exception thrown while the event is written becomes a failed Result with its message,
  // so callers check the Result instead of catching.
  try {
    nlohmann::json out = json::to_value(event);
    // Three kinds carry a fixed status word.
    if (std::holds_alternative<ToolPending>(event)) out["status"] = "pending";
    if (std::holds_alternative<ErrorMessage>(event)) out["status"] = "error";
    if (std::holds_alternative<ToolDenied>(event)) out["status"] = "denied";
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace korvend::chat
