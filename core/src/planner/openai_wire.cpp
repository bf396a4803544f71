/*
 * Writes planner conversations as chat-completion requests and reads answers, whole or streamed,
 * back into plans. The step request is built as text piece by piece, with the keys placed by hand
 * in sorted order; the functions that return the step body or the messages as a JSON value parse
 * such text. Reading starts at choices[0].message and sends its tool calls through one shared call
 * reader. For a stream, each event is folded into a caller-owned state before its deltas go to the
 * sink, since the sink step looks up call ids in the gathered calls. The final state is then
 * rebuilt into an answer that the whole-answer readers accept. What stays behind between requests
 * is a per-thread copy of the last step's message text.
 */
#include "core/src/planner/openai_wire.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>

#include "base/src/ascii_case.hpp"
#include "base/src/json_access.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_text.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/unstreamed_answer.hpp"
#include "core/src/llm/usage.hpp"
#include "core/src/planner/log_target.hpp"

namespace korvend::planner {

namespace {

using chat::MessageRole;
using chat::SessionMessage;
using Json = nlohmann::json;

constexpr std::string_view kMissingMessage =
    "OpenAI-compatible response missing choices[0].message";

using ::korvend::json::append_json_string;
using ::korvend::json::append_to_string_member;
using ::korvend::json::member;
using ::korvend::json::non_blank_trimmed;
using ::korvend::json::string_member;

// Gives nothing for a negative number, a fraction or a number sent as a string, so each caller
// picks its own fallback for a missing or unusable index.
std::optional<uint64_t> unsigned_member(const Json& value, const char* key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_number_unsigned()) return std::nullopt;
  return found->get<uint64_t>();
}

template <size_t N>
bool is_type(const std::string* type, const std::array<std::string_view, N>& names) {
  // Chat-completion chunks carry no `type`; they match no list here and fall through to the
  // `choices` part of the stream functions.
  if (type == nullptr) return false;
  for (std::string_view name : names) {
    if (*type == name) return true;
  }
  return false;
}

// Event names are accepted with and without the "response." prefix.
constexpr std::array<std::string_view, 2> kTextDeltaTypes = {"response.output_text.delta",
                                                             "output_text.delta"};
constexpr std::array<std::string_view, 4> kArgumentDeltaTypes = {
    "response.function_call_arguments.delta", "function_call_arguments.delta",
    "response.output_item.delta", "output_item.delta"};
constexpr std::array<std::string_view, 2> kItemAddedTypes = {"response.output_item.added",
                                                             "output_item.added"};
constexpr std::array<std::string_view, 2> kCompletedTypes = {"response.completed", "response.done"};

// `arguments` starts as an empty string, not null, so that streamed pieces can be appended to it.
Json empty_call(std::string id) {
  return {
      {"id", std::move(id)}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}};
}

// The message of choices[0], or nullptr.
const Json* first_message(const Json& answer) {
  const Json* choices = member(answer, "choices");
  // Indexing a const array out of range is undefined, so the empty list has to be ruled out before
  // [0] is read.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return member((*choices)[0], "message");
}

// The id a gathered call at `index` has, when it is a non-empty string.
std::optional<std::string> gathered_id(const std::vector<Json>& calls, uint64_t index) {
  // An index can lie past the gathered calls, for instance when the entry was ignored for being at
  // or above kMaxStreamToolCalls.
  if (index >= calls.size()) return std::nullopt;
  const std::string* id = string_member(calls[index], "id");
  if (id == nullptr || id->empty()) return std::nullopt;
  return *id;
}

// A Responses usage object under the chat-completion names.
Json chat_usage(const Json& usage) {
  // Usage that already has a chat-completion count, has no Responses count, or is not an object is
  // returned as it is. Otherwise the names change and the other members stay:
  // {"input_tokens":12,"output_tokens":3,"total_tokens":15} becomes
  // {"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}.
  if (!usage.is_object() || usage.contains("prompt_tokens") ||
      usage.contains("completion_tokens") ||
      !(usage.contains("input_tokens") || usage.contains("output_tokens"))) {
    return usage;
  }
  Json out = usage;
  auto rename = [&](const char* from, const char* to) {
    if (auto it = out.find(from); it != out.end()) {
      // The value is moved out first because the erase ends the life of what `it` points to.
      Json value = std::move(*it);
      out.erase(from);
      out[to] = std::move(value);
    }
  };
  rename("input_tokens", "prompt_tokens");
  rename("output_tokens", "completion_tokens");
  // The check at the top rules out existing chat-completion counts but not existing details, which
  // the rename would overwrite.
  if (!out.contains("prompt_tokens_details"))
    rename("input_tokens_details", "prompt_tokens_details");
  return out;
}

}  // namespace

namespace {

// The reasoning text an assistant message with tool calls carries back.
const std::string* reasoning_of(const SessionMessage& m) {
  // Looks at the first thinking block alone, which is where parse_openai_step puts the reasoning
  // of an answer. Empty reasoning counts as none, so the member is left out of the request.
  if (m.thinking_blocks.empty()) return nullptr;
  const std::string* reasoning = string_member(m.thinking_blocks[0], "reasoning_content");
  return reasoning != nullptr && !reasoning->empty() ? reasoning : nullptr;
}

// A call's arguments as the string the wire carries: its input, compact.
std::string call_arguments(const Json* input) {
  try {
    // A call without `input` is sent with an empty object. If writing fails, the warning is logged
    // and "{}" stands in, so one bad call does not stop the whole request.
    return korvend::json::compact(input != nullptr ? *input : Json::object());
  } catch (const std::exception& e) {
    log::warn(kLogTarget, fmt::format("tool_use arg serialization failed: {}", e.what()));
    return "{}";
  }
}

// {"content":...,"role":...}, keys in the order the JSON writer sorts them.
void append_plain_message(std::string& out, std::string_view role, std::string_view content) {
  out += R"({"content":)";
  append_json_string(out, content);
  out += R"(,"role":)";
  append_json_string(out, role);
  out += '}';
}

// One chat message of openai_messages, after a comma unless it is the
// first written (`first`, then false); nothing for a system message, whose
// text goes with the first system message, or a tool message with no call.
void append_chat_message(std::string& out, const SessionMessage& m, bool& first) {
  // Called just by the branches that write something. A skipped message therefore neither leaves a
  // stray comma nor uses up `first`.
  auto next = [&out, &first] {
    if (!first) out += ',';
    first = false;
  };
  switch (m.role) {
    case MessageRole::kSystem:
      break;
    case MessageRole::kUser:
      next();
      append_plain_message(out, "user", m.text);
      break;
    case MessageRole::kTool:
      if (m.tool_call_id && !m.tool_call_id->empty()) {
        next();
        out += R"({"content":)";
        append_json_string(out, m.text);
        out += R"(,"role":"tool","tool_call_id":)";
        append_json_string(out, *m.tool_call_id);
        out += '}';
      }
      break;
    case MessageRole::kAssistant: {
      next();
      // Without tool calls the message goes out as plain content: its thinking blocks are not
      // sent, and empty text is written as "" rather than null.
      if (m.tool_use_blocks.empty()) {
        append_plain_message(out, "assistant", m.text);
        break;
      }
      out += R"({"content":)";
      // Beside tool calls, empty text is written as null.
      if (m.text.empty()) {
        out += "null";
      } else {
        append_json_string(out, m.text);
      }
      // Stands between `content` and `role` to keep the keys sorted; a new member has to go to its
      // sorted place too.
      if (const std::string* reasoning = reasoning_of(m)) {
        out += R"(,"reasoning_content":)";
        append_json_string(out, *reasoning);
      }
      out += R"(,"role":"assistant","tool_calls":[)";
      for (std::size_t k = 0; k < m.tool_use_blocks.size(); ++k) {
        const Json& block = m.tool_use_blocks[k];
        const std::string* id = string_member(block, "id");
        const std::string* name = string_member(block, "name");
        if (k > 0) out += ',';
        out += R"({"function":{"arguments":)";
        // The arguments are encoded twice: first the input as JSON text, then that text as a JSON
        // string. An input of {"a":1} is sent as "arguments":"{\"a\":1}".
        append_json_string(out, call_arguments(member(block, "input")));
        out += R"(,"name":)";
        append_json_string(out, name != nullptr ? *name : "");
        out += R"(},"id":)";
        // A missing id or name is written as an empty string, so the member is present in each
        // call.
        append_json_string(out, id != nullptr ? *id : "");
        out += R"(,"type":"function"})";
      }
      out += "]}";
      break;
    }
  }
}

// The chat messages of openai_messages, comma-separated, after a system
// message with `first_system` as its content when one is given.
void append_chat_messages(std::string& out, const std::vector<SessionMessage>& messages,
                          std::optional<std::string_view> first_system) {
  bool first = true;
  if (first_system) {
    // The system message is already written, so the first message after it needs a comma.
    first = false;
    append_plain_message(out, "system", *first_system);
  }
  for (const SessionMessage& m : messages) append_chat_message(out, m, first);
}

// Whether append_chat_message writes the two messages alike: what it reads
// of them is the same.
bool message_written_alike(const SessionMessage& a, const SessionMessage& b) {
  // Has to cover each field append_chat_message reads. If the writer starts to use another field
  // and this comparison does not, a changed message would be sent with its old text. Comparing
  // more than is written, as with the later thinking blocks, costs no more than a needless
  // rewrite.
  return a.role == b.role && a.text == b.text && a.tool_call_id == b.tool_call_id &&
         ::korvend::json::written_alike(a.tool_use_blocks, b.tool_use_blocks) &&
         ::korvend::json::written_alike(a.thinking_blocks, b.thinking_blocks);
}

// The chat messages of the last step request written on this thread. An
// agentic run's next step sends the same conversation with a few messages
// added: comparing what was written before costs far less than escaping it
// again, so only the messages that differ from the kept ones (and those
// after them) are written anew.
struct WrittenMessages {
  // Once filled, `ends` has one entry more than `messages`: ends[0] is the size after the system
  // message (0 without one), ends[i + 1] the size after messages[i], and the last entry equals
  // text.size(). An empty `ends` means that nothing is kept.
  std::optional<std::string> first_system;
  std::vector<SessionMessage> messages;
  // The size of `text` after the system message and after each message.
  std::vector<std::size_t> ends;
  std::string text;
};

// Conversations larger than this are written whole and not kept.
constexpr std::size_t kMaxKeptMessagesText = std::size_t{1} << 20;

// append_chat_messages for a step request, through the thread's kept text.
void append_step_messages(std::string& out, const std::vector<SessionMessage>& messages,
                          std::optional<std::string_view> first_system) {
  // One copy per thread, so no lock is needed. The messages are held by value, so the caller may
  // change or drop its own between steps.
  thread_local WrittenMessages kept;
  std::size_t same = 0;
  // The system text stands in front of everything else, so a change in it makes all the kept text
  // useless. An empty `ends`, as on a new thread or after a large conversation was dropped, takes
  // the rewriting branch as well.
  if (kept.first_system == first_system && !kept.ends.empty()) {
    // Counts the equal messages from the start and stops at the first difference. Later messages
    // are written again even if they are equal, because their text follows the changed part.
    while (same < kept.messages.size() && same < messages.size() &&
           message_written_alike(kept.messages[same], messages[same])) {
      ++same;
    }
  } else {
    kept.first_system = first_system ? std::optional<std::string>(*first_system) : std::nullopt;
    kept.messages.clear();
    kept.ends.clear();
    kept.text.clear();
    if (first_system) append_plain_message(kept.text, "system", *first_system);
    kept.ends.push_back(kept.text.size());
  }
  // Cuts the three members back to the shared start, which also handles a conversation that got
  // shorter. With ends {40, 70, 95, 120} and a difference at message 2, `same` is 2, `ends`
  // becomes {40, 70, 95}, and the text is cut to 95 bytes before the rest is appended.
  kept.messages.resize(same);
  kept.ends.resize(same + 1);
  kept.text.resize(kept.ends.back());
  // Judged by the text and not by `same`: kept messages may have written nothing, such as system
  // messages, and then the next one still must not start with a comma.
  bool first = kept.text.empty();
  for (std::size_t i = same; i < messages.size(); ++i) {
    append_chat_message(kept.text, messages[i], first);
    // A message that writes nothing is recorded too, with the same end as the one before it, so
    // that the indexes of `messages` and `ends` stay in step.
    kept.messages.push_back(messages[i]);
    kept.ends.push_back(kept.text.size());
  }
  out += kept.text;
  // Dropped after the text was handed out, so this request is complete and just the next one is
  // written whole. This bounds the memory each thread holds on to; a text of exactly the limit is
  // still kept.
  if (kept.text.size() > kMaxKeptMessagesText) kept = WrittenMessages();
}

// The trimmed reasoning effort a step request carries: for style "openai"
// (ASCII case ignored, not trimmed) and a non-blank effort.
std::optional<std::string_view> reasoning_effort_of(const llm::LlmConfig& config) {
  // A style of "OpenAI" matches, " openai" does not; an effort of " high " gives "high". The view
  // points into `config`, so it must not outlive it.
  if (!text::equals_ignore_ascii_case(config.api_style, "openai")) return std::nullopt;
  if (!config.reasoning_effort) return std::nullopt;
  std::string_view effort = text::trim(*config.reasoning_effort);
  if (effort.empty()) return std::nullopt;
  return effort;
}

// Every system text of the conversation, joined by blank lines.
std::string system_text(const std::vector<SessionMessage>& messages) {
  std::string system;
  bool first_system = true;
  for (const SessionMessage& m : messages) {
    if (m.role != MessageRole::kSystem) continue;
    // Goes by a flag and not by whether `system` is empty, so an empty first text still counts: ""
    // followed by "a" gives "\n\na".
    if (!first_system) system += "\n\n";
    system += m.text;
    first_system = false;
  }
  return system;
}

}  // namespace

// Leaves the system message out when the joined system text is empty. Uses the same message writer
// as the step request, so the two agree on the form, but does not touch the thread's kept text.
Json openai_messages(const std::vector<SessionMessage>& messages) {
  std::string out = "[";
  std::string system = system_text(messages);
  append_chat_messages(out, messages,
                       system.empty() ? std::nullopt : std::optional<std::string_view>(system));
  out += ']';
  return Json::parse(out);
}

Json openai_plan_body(const llm::LlmConfig& config, std::string_view system_prompt,
                      std::string_view user_prompt, Json tools) {
  Json body = {{"model", config.model},
               {"max_tokens", config.max_tokens},
               {"messages", Json::array({{{"role", "system"}, {"content", system_prompt}},
                                         {{"role", "user"}, {"content", user_prompt}}})},
               {"tools", std::move(tools)},
               {"tool_choice", "auto"}};
  // Applied after the body is built: the subscription provider gets no `max_tokens` and is asked
  // for a stream. For other providers this request has no `stream` member.
  if (llm::is_subscription_provider(config.provider)) {
    body["stream"] = true;
    body.erase("max_tokens");
  }
  return body;
}

std::string openai_step_body_text(const llm::LlmConfig& config, std::string_view system_prompt,
                                  const std::vector<SessionMessage>& messages, const Json& tools,
                                  bool stream) {
  // The system prompt goes before the conversation's own system text.
  std::string system(system_prompt);
  // A prompt "P" with system texts "A" and "B" gives "P\n\nA\n\nB". Without system texts the
  // prompt stays as it is, with no blank lines at its end.
  if (std::string own = system_text(messages); !own.empty()) {
    system += "\n\n";
    system += own;
  }
  const bool subscription = llm::is_subscription_provider(config.provider);
  // Keys in the order the JSON writer sorts them, as step_body's value has
  // them when written.
  std::string out = "{";
  // This is the first key and may be absent, so its comma belongs to this piece; the optional
  // members further down bring a leading comma instead.
  if (!subscription)
    fmt::format_to(std::back_inserter(out), R"("max_tokens":{},)", config.max_tokens);
  out += R"("messages":[)";
  // `system` is passed as a present value, so a system message is written even when it is empty,
  // unlike in openai_messages.
  append_step_messages(out, messages, system);
  out += R"(],"model":)";
  append_json_string(out, config.model);
  out += R"(,"parallel_tool_calls":)";
  // An unset option counts as true, and the member is written in either case.
  out += config.parallel_tools.value_or(true) ? "true" : "false";
  // The member is left out, not written as false, when no stream is wanted.
  if (stream || subscription) out += R"(,"stream":true)";
  if (std::optional<std::string_view> effort = reasoning_effort_of(config)) {
    out += R"(,"thinking":{"reasoning_effort":)";
    append_json_string(out, *effort);
    out += R"(,"type":"enabled"})";
  }
  out += R"(,"tool_choice":"auto","tools":)";
  out += korvend::json::compact(tools);
  out += '}';
  return out;
}

Json openai_step_body(const llm::LlmConfig& config, std::string_view system_prompt,
                      const std::vector<SessionMessage>& messages, Json tools, bool stream) {
  // Reading the text back keeps the two forms of the request from drifting apart. It costs a full
  // write and a parse, and it goes through the thread's kept messages as well.
  return Json::parse(openai_step_body_text(config, system_prompt, messages, tools, stream));
}

Result<ToolPlan> parse_openai_tool_call(const Json& call, const ToolNameMap& names) {
  const Json* function = member(call, "function");
  // A call without a function or with a blank name fails outright, since there is no tool to run.
  // A missing or blank id is accepted and leaves the plan without one.
  if (function == nullptr) return fail("OpenAI-compatible tool call missing function");
  std::optional<std::string> name = non_blank_trimmed(string_member(*function, "name"));
  if (!name) return fail("OpenAI-compatible tool call missing function.name");

  ToolPlan plan;
  plan.tool_name = std::move(*name);
  plan.tool_call_id = non_blank_trimmed(string_member(call, "id"));
  // Done before the arguments are read, so that the errors below carry the restored tool name.
  plan = restore_tool_name(names, std::move(plan));
  // Arguments that cannot be used fail the answer; the error names the
  // tool the model called.
  auto unusable = [&plan](Error why) {
    return fail(Error(fmt::format("model called {} with unusable arguments", plan.tool_name),
                      std::move(why)));
  };
  // Absent, null and blank arguments mean a call with no arguments and give {}. The string
  // "{\"a\":1}" is decoded to an object, and an object is taken as it is. The string "[1]" parses
  // but is not an object, so it fails, as does a bare number.
  const Json* arguments = member(*function, "arguments");
  if (arguments == nullptr || arguments->is_null()) {
    plan.args = Json::object();
  } else if (arguments->is_string()) {
    const std::string& raw = arguments->get_ref<const std::string&>();
    if (text::trim(raw).empty()) {
      plan.args = Json::object();
    } else {
      korvend::json::ReadResult<Json> parsed = korvend::json::parse(raw);
      if (!parsed) {
        return unusable(Error("invalid tool arguments JSON", parsed.error().to_error()));
      }
      if (!parsed->is_object())
        return unusable(Error("tool arguments must decode to a JSON object"));
      plan.args = std::move(*parsed);
    }
  } else if (arguments->is_object()) {
    plan.args = *arguments;
  } else {
    return unusable(Error("tool arguments must be a JSON object or JSON string"));
  }
  return plan;
}

Result<PlannerStep> parse_openai_step(const Json& answer, const ToolNameMap& names) {
  const Json* message = first_message(answer);
  if (message == nullptr) {
    return fail(llm::missing_answer_error(std::string(kMissingMessage), answer));
  }
  PlannerStep step;
  step.text = non_blank_trimmed(string_member(*message, "content"));
  if (const Json* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Json& call : *calls) {
      Result<ToolPlan> plan = parse_openai_tool_call(call, names);
      // One unusable call fails the whole answer; the calls read before it are not returned.
      if (!plan) return std::unexpected(std::move(plan.error()));
      step.tool_calls.push_back(std::move(*plan));
    }
  }
  const std::string* reasoning = string_member(*message, "reasoning_content");
  // Kept untrimmed and in the form reasoning_of looks for, so the reasoning can be sent back when
  // this step becomes part of the conversation.
  if (reasoning != nullptr && !reasoning->empty()) {
    step.thinking_blocks.push_back({{"reasoning_content", *reasoning}});
  }
  // The finish reason is not read: this style never reports max_tokens.
  step.stop_reason =
      step.tool_calls.empty() ? PlannerStopReason::kEndTurn : PlannerStopReason::kToolUse;
  step.usage = llm::parse_openai_usage(answer);
  return step;
}

Result<PlanOutcome> parse_openai_plan_answer(const Json& answer, const ToolNameMap& names) {
  const Json* message = first_message(answer);
  if (message == nullptr) {
    return fail(llm::missing_answer_error(std::string(kMissingMessage), answer));
  }
  PlanOutcome outcome;
  const Json* calls = member(*message, "tool_calls");
  // Just the first call is read. An empty or malformed `tool_calls` falls back to the text, but a
  // call that cannot be read is an error and does not. With neither call nor text, the outcome has
  // no plan and still carries the usage.
  if (calls != nullptr && calls->is_array() && !calls->empty()) {
    Result<ToolPlan> plan = parse_openai_tool_call((*calls)[0], names);
    if (!plan) return std::unexpected(std::move(plan.error()));
    outcome.plan = std::move(*plan);
  } else if (const std::string* content = string_member(*message, "content")) {
    Result<ToolPlan> plan = parse_tool_plan(*content);
    if (!plan) return std::unexpected(std::move(plan.error()));
    outcome.plan = restore_tool_name(names, std::move(*plan));
  }
  outcome.usage = llm::parse_openai_usage(answer);
  return outcome;
}

void merge_responses_function_call(const Json& item, std::vector<Json>& tool_calls) {
  const std::string* type = string_member(item, "type");
  const std::string* name = string_member(item, "name");
  if (type == nullptr || *type != "function_call" || name == nullptr || name->empty()) return;
  // `id` is tried just when `call_id` is absent. A member that is there but is not a string leads
  // to the fixed id, not to the next candidate.
  const Json* id_member = member(item, "call_id");
  if (id_member == nullptr) id_member = member(item, "id");
  std::string id = id_member != nullptr && id_member->is_string() ? id_member->get<std::string>()
                                                                  : kSubscriptionCallId;
  const std::string* arguments = string_member(item, "arguments");
  // The same call arrives more than once, first when its item is added and again in the completed
  // output. Matching by id updates the entry instead of doubling it.
  for (Json& call : tool_calls) {
    const std::string* call_id = string_member(call, "id");
    if (call_id == nullptr || *call_id != id) continue;
    Json& function = call["function"];
    if (!function.is_object()) function = Json::object();
    function["name"] = *name;
    // Full arguments replace the gathered pieces rather than being appended, which would double
    // them. Empty ones are skipped so that they do not wipe what the deltas delivered.
    if (arguments != nullptr && !arguments->empty()) function["arguments"] = *arguments;
    return;
  }
  tool_calls.push_back(
      {{"id", std::move(id)},
       {"type", "function"},
       {"function", {{"name", *name}, {"arguments", arguments ? *arguments : ""}}}});
}

void accumulate_openai_stream_chunk(const Json& event, OpenAiStreamState& state) {
  // A null usage is skipped so that it cannot erase an earlier count. The usage inside `response`
  // is read second and wins if an event has both.
  if (const Json* usage = member(event, "usage"); usage != nullptr && !usage->is_null()) {
    state.usage = *usage;
  }
  if (const Json* response = member(event, "response")) {
    if (const Json* usage = member(*response, "usage"); usage != nullptr && !usage->is_null()) {
      state.usage = *usage;
    }
  }

  const std::string* type = string_member(event, "type");
  if (is_type(type, kTextDeltaTypes)) {
    if (const std::string* delta = string_member(event, "delta")) state.text += *delta;
  } else if (is_type(type, kItemAddedTypes)) {
    // Opens the call that the argument deltas after it are appended to.
    if (const Json* item = member(event, "item"))
      merge_responses_function_call(*item, state.tool_calls);
  } else if (is_type(type, kArgumentDeltaTypes)) {
    if (const std::string* delta = string_member(event, "delta")) {
      // Pieces go to the last call, whatever item they name.
      if (state.tool_calls.empty()) state.tool_calls.push_back(empty_call(kSubscriptionCallId));
      append_to_string_member(state.tool_calls.back()["function"], "arguments", *delta);
    }
  } else if (is_type(type, kCompletedTypes)) {
    const Json* response = member(event, "response");
    const Json* output = response == nullptr ? nullptr : member(*response, "output");
    if (output != nullptr && output->is_array()) {
      // The completed output repeats the whole answer, so it also fills in whatever the deltas did
      // not deliver.
      for (const Json& item : *output) {
        merge_responses_function_call(item, state.tool_calls);
        // Text deltas, when there were any, already hold this text.
        const Json* content = member(item, "content");
        const std::string* item_type = string_member(item, "type");
        if (state.text.empty() && item_type != nullptr && *item_type == "message" &&
            content != nullptr && content->is_array()) {
          std::string joined;
          for (const Json& part : *content) {
            if (const std::string* t = string_member(part, "text")) {
              joined += *t;
            } else if (const std::string* d = string_member(part, "delta")) {
              joined += *d;
            }
          }
          state.text += joined;
        }
      }
    }
  }

  const Json* choices = member(event, "choices");
  if (choices == nullptr || !choices->is_array()) return;
  for (const Json& choice : *choices) {
    // A chunk without a finish reason leaves the earlier one in place; the last one given stands.
    if (const std::string* finish = string_member(choice, "finish_reason")) {
      state.finish_reason = *finish;
    }
    const Json* delta = member(choice, "delta");
    if (delta == nullptr) continue;
    if (const std::string* content = string_member(*delta, "content")) state.text += *content;
    // Whether `reasoning_content` is there decides, not its value, so a piece sent under both
    // names is counted once. If it is there but null, `reasoning` is not read.
    const std::string* reasoning = delta->contains("reasoning_content")
                                       ? string_member(*delta, "reasoning_content")
                                       : string_member(*delta, "reasoning");
    if (reasoning != nullptr) state.reasoning += *reasoning;
    const Json* calls = member(*delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const Json& entry : *calls) {
      // An entry without a usable index opens a new call at the end: with two calls gathered it
      // gets index 2. Index 3 with one call gathered adds empty calls up to 3, so that positions
      // match indexes. The limit has to be checked before that filling, which it bounds.
      uint64_t k = unsigned_member(entry, "index").value_or(state.tool_calls.size());
      if (k >= kMaxStreamToolCalls) continue;
      while (state.tool_calls.size() <= k) state.tool_calls.push_back(empty_call(""));
      Json& call = state.tool_calls[k];
      // Id, type and name replace what was there, while arguments are appended because they come
      // in pieces: {"a" and then :1} give {"a":1}.
      if (const std::string* id = string_member(entry, "id")) call["id"] = *id;
      if (const std::string* call_type = string_member(entry, "type")) call["type"] = *call_type;
      const Json* function = member(entry, "function");
      if (function == nullptr) continue;
      Json& gathered = call["function"];
      // Writing a key into a value that is neither an object nor null throws, so such a value is
      // replaced first.
      if (!gathered.is_object()) gathered = Json::object();
      if (const std::string* name = string_member(*function, "name")) gathered["name"] = *name;
      if (const std::string* arguments = string_member(*function, "arguments")) {
        append_to_string_member(gathered, "arguments", *arguments);
      }
    }
  }
}

void emit_openai_stream_deltas(const Json& event, const std::vector<Json>& tool_calls,
                               const PlannerDeltaSink& sink) {
  if (!sink) return;
  const std::string* type = string_member(event, "type");
  if (is_type(type, kTextDeltaTypes)) {
    if (const std::string* delta = string_member(event, "delta")) sink(TextDelta{*delta});
  } else if (is_type(type, kArgumentDeltaTypes)) {
    if (const std::string* delta = string_member(event, "delta")) {
      uint64_t index = unsigned_member(event, "index").value_or(0);
      // The first of these members the event has names the call.
      const Json* named = member(event, "item_id");
      if (named == nullptr) named = member(event, "id");
      if (named == nullptr) {
        if (const Json* item = member(event, "output_item")) named = member(*item, "id");
      }
      if (named == nullptr) {
        if (const Json* item = member(event, "item")) named = member(*item, "id");
      }
      std::optional<std::string> id;
      // If the member found is empty or not a string, the members after it are not tried; the id
      // comes from the gathered call at `index`, and there may be none.
      if (named != nullptr && named->is_string() && !named->get_ref<const std::string&>().empty()) {
        id = named->get<std::string>();
      } else {
        id = gathered_id(tool_calls, index);
      }
      sink(ToolArgumentsDelta{*delta, std::move(id), index});
    }
  }

  const Json* choices = member(event, "choices");
  if (choices == nullptr || !choices->is_array()) return;
  for (const Json& choice : *choices) {
    const Json* delta = member(choice, "delta");
    if (delta == nullptr) continue;
    if (const std::string* content = string_member(*delta, "content")) sink(TextDelta{*content});
    const std::string* reasoning = delta->contains("reasoning_content")
                                       ? string_member(*delta, "reasoning_content")
                                       : string_member(*delta, "reasoning");
    // Empty reasoning pieces are held back, whereas empty text pieces are passed on.
    if (reasoning != nullptr && !reasoning->empty()) sink(ReasoningDelta{*reasoning});
    const Json* calls = member(*delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const Json& entry : *calls) {
      const Json* function = member(entry, "function");
      const std::string* arguments =
          function == nullptr ? nullptr : string_member(*function, "arguments");
      // An entry that brings just an id or a name gives the sink nothing; its id is still found
      // later through the gathered calls.
      if (arguments == nullptr) continue;
      uint64_t index = unsigned_member(entry, "index").value_or(0);
      std::optional<std::string> id;
      // Later pieces often carry just the index. If the first piece had index 0 and id "c1", a
      // second one with index 0 alone is still handed on with "c1", because the event was folded
      // into `tool_calls` beforehand.
      if (const std::string* own = string_member(entry, "id")) {
        id = *own;
      } else {
        id = gathered_id(tool_calls, index);
      }
      sink(ToolArgumentsDelta{*arguments, std::move(id), index});
    }
  }
}

Json rebuild_openai_answer(const OpenAiStreamState& state) {
  Json message = {{"role", "assistant"}, {"content", state.text}};
  // Calls and reasoning are left out when empty, so the readers see the same shape as in an answer
  // without them. The content is written even when empty, and parse_openai_step turns blank text
  // into no text.
  if (!state.tool_calls.empty()) message["tool_calls"] = state.tool_calls;
  if (!state.reasoning.empty()) message["reasoning_content"] = state.reasoning;
  // Responses events set no finish reason in the state, so it is derived here: "tool_calls" if a
  // call was gathered, else "stop".
  std::string finish =
      state.finish_reason.value_or(state.tool_calls.empty() ? "stop" : "tool_calls");
  Json answer = {{"choices", Json::array({{{"message", std::move(message)},
                                           {"finish_reason", std::move(finish)}}})}};
  // Renamed here and not while folding, so the state holds the usage as it arrived. Without usage
  // the member is absent.
  if (state.usage) answer["usage"] = chat_usage(*state.usage);
  return answer;
}

}  // namespace korvend::planner
