/*
 * Translates between planner sessions and the JSON of the Anthropic Messages API, in both
 * directions. anthropic_plan_body and anthropic_step_body build requests;
 * parse_anthropic_plan_answer and parse_anthropic_step read complete answers. For a streamed
 * answer, apply_anthropic_stream_event takes the events in arrival order and gathers them in one
 * AnthropicStreamState, and rebuild_anthropic_answer then turns that state into JSON shaped like a
 * complete answer. Thinking blocks are carried whole in both directions.
 */
#include "core/src/planner/anthropic_wire.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/src/ascii_case.hpp"
#include "base/src/json_access.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/anthropic_format.hpp"
#include "core/src/llm/usage.hpp"

namespace korvend::planner {

namespace {

using chat::MessageRole;
using chat::SessionMessage;
using Json = nlohmann::json;

// The cache_control value that marks the end of a prompt prefix the API may cache.
const Json kEphemeral = {{"type", "ephemeral"}};

using ::korvend::json::append_to_string_member;
using ::korvend::json::member;
using ::korvend::json::non_blank_trimmed;
using ::korvend::json::string_member;

// The stream's block index, when it is one the state may hold.
std::optional<size_t> block_index(const Json& event) {
  // An event whose index is missing or not an unsigned integer counts as block 0.
  uint64_t index = 0;
  if (const Json* i = member(event, "index"); i != nullptr && i->is_number_unsigned()) {
    index = i->get<uint64_t>();
  }
  // The index comes from the stream and sizes a vector, so this bound limits how far state.blocks
  // can grow. Comparing in 64 bits comes before the narrowing to size_t.
  if (index >= kMaxStreamBlocks) return std::nullopt;
  return static_cast<size_t>(index);
}

// The block at `index`, padded into existence and made `fresh` when it is
// null; nullptr when it holds something that is not an object, which no
// delta may be applied to.
Json* block_for_delta(AnthropicStreamState& state, size_t index, const Json& fresh) {
  // Gaps are filled with JSON null: index 3 on an empty list creates four entries, of which 0 to 2
  // stay null. Resizing can move the blocks, so a pointer returned earlier must not be kept across
  // calls.
  if (state.blocks.size() <= index) state.blocks.resize(index + 1, nullptr);
  Json& block = state.blocks[index];
  if (block.is_null()) block = fresh;
  return block.is_object() ? &block : nullptr;
}

// `holder` is the object around "usage", not the usage itself. Counts are merged because they
// reach the state from more than one event.
void fold_usage(AnthropicStreamState& state, const Json& holder) {
  if (std::optional<records::TokenUsage> usage = llm::parse_anthropic_usage(holder)) {
    records::merge_token_usage(state.usage, *usage);
  }
}

bool has_type(const Json& block, std::string_view type) {
  const std::string* t = string_member(block, "type");
  return t != nullptr && *t == type;
}

}  // namespace

Json anthropic_messages(const std::vector<SessionMessage>& messages) {
  Json out = Json::array();
  for (const SessionMessage& m : messages) {
    switch (m.role) {
      case MessageRole::kUser:
        out.push_back({{"role", "user"}, {"content", m.text}});
        break;
      case MessageRole::kAssistant: {
        // Plain string content is enough when there are no blocks to send back; otherwise the
        // content has to be an array.
        if (m.tool_use_blocks.empty() && m.thinking_blocks.empty()) {
          out.push_back({{"role", "assistant"}, {"content", m.text}});
          break;
        }
        Json content = Json::array();
        // Thinking blocks go first because the API expects an assistant turn that carries them to
        // begin with them. Tool calls go last, next to the results that follow in the user
        // message.
        for (const Json& block : m.thinking_blocks) content.push_back(block);
        // The API rejects empty text blocks, so a turn made only of tool calls gets none.
        if (!m.text.empty()) content.push_back({{"type", "text"}, {"text", m.text}});
        for (const Json& block : m.tool_use_blocks) content.push_back(block);
        out.push_back({{"role", "assistant"}, {"content", std::move(content)}});
        break;
      }
      case MessageRole::kTool: {
        // A tool_result has to name the tool_use it answers, so a result without an id is left
        // out.
        if (!m.tool_call_id || m.tool_call_id->empty()) break;
        Json block = {
            {"type", "tool_result"}, {"tool_use_id", *m.tool_call_id}, {"content", m.text}};
        // Consecutive tool results travel in one user message, together with
        // the user text right before them.
        Json* last = out.empty() ? nullptr : &out.back();
        const std::string* last_role = last == nullptr ? nullptr : string_member(*last, "role");
        // After an assistant message this fails and a new user message is opened below; further
        // results then find that message here and join it.
        if (last_role != nullptr && *last_role == "user" && last->contains("content")) {
          Json& content = (*last)["content"];
          if (content.is_string()) {
            // String content cannot hold a tool_result, so it becomes a text block first. User
            // text "hi" followed by a result turns into an array of two blocks, the text and then
            // the result.
            content = Json::array({{{"type", "text"}, {"text", content}}, std::move(block)});
          } else if (content.is_array()) {
            content.push_back(std::move(block));
          }
          break;
        }
        out.push_back({{"role", "user"}, {"content", Json::array({std::move(block)})}});
        break;
      }
      case MessageRole::kSystem:
        // System messages have no place in this list; anthropic_step_system_text collects their
        // text for the request's system field.
        break;
    }
  }
  // Marking the last block of the last message lets the whole conversation up to there be cached.
  // This has to wait until the loop is done, since a later tool result could still be appended
  // behind the marked block.
  if (!out.empty() && out.back().contains("content")) {
    Json& content = out.back()["content"];
    if (content.is_string()) {
      // cache_control belongs to a block, so string content is wrapped in a text block to carry
      // it.
      content = Json::array({{{"type", "text"},
                              {"text", content.get<std::string>()},
                              {"cache_control", kEphemeral}}});
    } else if (content.is_array() && !content.empty() && content.back().is_object()) {
      content.back()["cache_control"] = kEphemeral;
    }
  }
  return out;
}

void apply_thinking_budget(const llm::LlmConfig& config, Json& body) {
  if (!text::equals_ignore_ascii_case(config.api_style, "anthropic")) return;
  // An unset budget means 4096 tokens, while an explicit 0 leaves thinking off and the body
  // untouched.
  uint32_t budget = config.thinking_budget_tokens.value_or(4096);
  if (budget == 0) return;
  body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The API requires max_tokens to exceed the thinking budget, so 1024 tokens are reserved on top.
  // A budget of 4096 gives 5120: a configured max_tokens of 2000 is raised to 5120, and 8000
  // stays. Adding in 64 bits avoids wrap-around before the cap.
  uint64_t wanted = std::min<uint64_t>(uint64_t{budget} + 1024, kMax);
  body["max_tokens"] = std::max<uint64_t>(config.max_tokens, wanted);
}

std::string anthropic_step_system_text(std::string_view system_prompt,
                                       const std::vector<SessionMessage>& messages) {
  std::string out(system_prompt);
  for (const SessionMessage& m : messages) {
    if (m.role != MessageRole::kSystem) continue;
    // System messages follow the prompt in session order, each set off by a blank line.
    out += "\n\n";
    out += m.text;
  }
  return out;
}

Json anthropic_plan_body(const llm::LlmConfig& config, std::string_view system_prompt,
                         std::string_view user_prompt, Json tools) {
  // A single user turn without history; it sets no tool_choice, stream or thinking field.
  return {{"model", config.model},
          {"max_tokens", config.max_tokens},
          {"system", llm::anthropic_system_blocks(system_prompt)},
          {"messages", Json::array({{{"role", "user"}, {"content", user_prompt}}})},
          {"tools", std::move(tools)}};
}

Json anthropic_step_body(const llm::LlmConfig& config, std::string_view system_text,
                         const std::vector<SessionMessage>& messages, Json tools, bool stream) {
  bool disable_parallel = config.parallel_tools == false;
  Json body = {
      {"model", config.model},
      {"max_tokens", config.max_tokens},
      {"system", llm::anthropic_system_blocks(system_text)},
      {"messages", anthropic_messages(messages)},
      {"tools", std::move(tools)},
      {"tool_choice", {{"type", "auto"}, {"disable_parallel_tool_use", disable_parallel}}}};
  if (stream) body["stream"] = true;
  // Must run after max_tokens is set above, because it may replace that value with a larger one.
  apply_thinking_budget(config, body);
  return body;
}

Result<ToolPlan> parse_anthropic_tool_use(const Json& block, const ToolNameMap& names) {
  std::optional<std::string> name = non_blank_trimmed(string_member(block, "name"));
  // A missing or blank name is an error, whereas a missing id or input is tolerated.
  if (!name) return fail("tool_use block missing name");
  ToolPlan plan;
  plan.tool_name = std::move(*name);
  // Absent or null input leaves plan.args at its default value.
  if (const Json* input = member(block, "input"); input != nullptr && !input->is_null()) {
    plan.args = *input;
  }
  plan.tool_call_id = non_blank_trimmed(string_member(block, "id"));
  return restore_tool_name(names, std::move(plan));
}

Result<PlannerStep> parse_anthropic_step(const Json& answer, const ToolNameMap& names) {
  PlannerStep step;
  if (const Json* content = member(answer, "content"); content != nullptr && content->is_array()) {
    for (const Json& block : *content) {
      const std::string* type = string_member(block, "type");
      if (type == nullptr) continue;
      if (*type == "tool_use") {
        Result<ToolPlan> plan = parse_anthropic_tool_use(block, names);
        // One bad tool call fails the whole step, including calls already parsed.
        if (!plan) return std::unexpected(std::move(plan.error()));
        step.tool_calls.push_back(std::move(*plan));
      } else if (*type == "text") {
        // The last non-empty text block wins; texts are not joined.
        if (std::optional<std::string> text = non_blank_trimmed(string_member(block, "text"))) {
          step.text = std::move(text);
        }
      } else if (*type == "thinking" || *type == "redacted_thinking") {
        // Kept whole, signature included, because anthropic_messages sends these blocks back and
        // the API checks that they are unaltered.
        step.thinking_blocks.push_back(block);
      }
    }
  }
  const std::string* stop = string_member(answer, "stop_reason");
  if (stop != nullptr && (*stop == "end_turn" || *stop == "stop_sequence")) {
    step.stop_reason = PlannerStopReason::kEndTurn;
  } else if (stop != nullptr && *stop == "tool_use") {
    step.stop_reason = PlannerStopReason::kToolUse;
  } else if (stop != nullptr && *stop == "max_tokens") {
    step.stop_reason = PlannerStopReason::kMaxTokens;
  } else {
    // Without a recognised stop_reason the tool calls decide. Answers from
    // rebuild_anthropic_answer take this path, as they carry no stop_reason.
    step.stop_reason =
        step.tool_calls.empty() ? PlannerStopReason::kEndTurn : PlannerStopReason::kToolUse;
  }
  step.usage = llm::parse_anthropic_usage(answer);
  return step;
}

Result<PlanOutcome> parse_anthropic_plan_answer(const Json& answer, const ToolNameMap& names) {
  PlanOutcome outcome;
  // Read before the content, so an answer without any plan still reports its token usage.
  outcome.usage = llm::parse_anthropic_usage(answer);
  const Json* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) return outcome;
  for (const Json& block : *content) {
    // Blocks are tried in order, and the first tool_use, or text block with string text, settles
    // the outcome; later blocks are not read.
    if (has_type(block, "tool_use")) {
      Result<ToolPlan> plan = parse_anthropic_tool_use(block, names);
      if (!plan) return std::unexpected(std::move(plan.error()));
      outcome.plan = std::move(*plan);
      return outcome;
    }
    if (has_type(block, "text")) {
      if (const std::string* text = string_member(block, "text")) {
        // A model may write its plan as text instead of calling a tool, so the text itself is
        // parsed as a plan.
        Result<ToolPlan> plan = parse_tool_plan(*text);
        if (!plan) return std::unexpected(std::move(plan.error()));
        outcome.plan = restore_tool_name(names, std::move(*plan));
        return outcome;
      }
    }
  }
  return outcome;
}

void apply_anthropic_stream_event(const Json& event, AnthropicStreamState& state,
                                  const PlannerDeltaSink& sink) {
  // Checked before the type, so usage is also taken from events that have no branch below, such as
  // message_delta.
  if (const Json* usage = member(event, "usage"); usage != nullptr && !usage->is_null()) {
    fold_usage(state, event);
  }
  const std::string* type = string_member(event, "type");
  if (type == nullptr) return;
  auto deliver = [&](PlannerDelta delta) {
    // The sink is optional; the state is updated whether or not anyone listens.
    if (sink) sink(delta);
  };

  if (*type == "message_start") {
    // The input count arrives only here, nested in the message.
    if (const Json* message = member(event, "message")) fold_usage(state, *message);
    return;
  }
  if (*type == "content_block_start") {
    std::optional<size_t> index = block_index(event);
    if (!index) return;
    // Blocks may be announced out of order or with gaps, so the list is padded with nulls up to
    // this index. The announced block replaces whatever stood there.
    if (state.blocks.size() <= *index) state.blocks.resize(*index + 1, nullptr);
    if (const Json* block = member(event, "content_block")) state.blocks[*index] = *block;
    return;
  }
  if (*type != "content_block_delta") return;

  const Json* delta = member(event, "delta");
  const std::string* delta_type = delta == nullptr ? nullptr : string_member(*delta, "type");
  if (delta_type == nullptr) return;
  if (*delta_type == "text_delta") {
    const std::string* piece = string_member(*delta, "text");
    if (piece == nullptr) return;
    // Text from all text blocks runs into one string, so this branch needs no block index.
    state.text += *piece;
    deliver(TextDelta{*piece});
    return;
  }
  // Stand in for a block whose content_block_start has not been seen, so that its deltas still
  // have an object to collect in.
  static const Json kFreshToolUse = {{"type", "tool_use"}, {"id", ""}, {"name", ""}};
  static const Json kFreshThinking = {{"type", "thinking"}, {"thinking", ""}};
  if (*delta_type == "input_json_delta") {
    const std::string* piece = string_member(*delta, "partial_json");
    if (piece == nullptr || piece->empty()) return;
    std::optional<size_t> index = block_index(event);
    if (!index) return;
    Json* block = block_for_delta(state, *index, kFreshToolUse);
    if (block == nullptr) return;
    // A fragment is seldom valid JSON by itself, so the pieces are joined under a private key and
    // parsed only in rebuild_anthropic_answer. The pieces {"qty" and :2} become {"qty":2}.
    append_to_string_member(*block, "_partial_json", *piece);
    // The index tells the sink which call a fragment belongs to when several are streamed, even if
    // the id is blank.
    deliver(ToolArgumentsDelta{*piece, non_blank_trimmed(string_member(*block, "id")), *index});
    return;
  }
  if (*delta_type == "thinking_delta") {
    const std::string* piece = string_member(*delta, "thinking");
    if (piece == nullptr || piece->empty()) return;
    std::optional<size_t> index = block_index(event);
    if (!index) return;
    Json* block = block_for_delta(state, *index, kFreshThinking);
    if (block == nullptr) return;
    append_to_string_member(*block, "thinking", *piece);
    deliver(ReasoningDelta{*piece});
    return;
  }
  if (*delta_type == "signature_delta") {
    const std::string* piece = string_member(*delta, "signature");
    if (piece == nullptr) return;
    std::optional<size_t> index = block_index(event);
    if (!index) return;
    Json* block = block_for_delta(state, *index, kFreshThinking);
    if (block == nullptr) return;
    // The signature is stored with its thinking block for sending back later; the sink is not told
    // of it.
    append_to_string_member(*block, "signature", *piece);
  }
}

Json rebuild_anthropic_answer(const AnthropicStreamState& state) {
  Json content = Json::array();
  // Two passes over the blocks give the order thinking, text, tool calls, whatever order they were
  // streamed in. It matches the order anthropic_messages uses for an assistant turn.
  for (const Json& block : state.blocks) {
    if (has_type(block, "thinking") || has_type(block, "redacted_thinking")) {
      content.push_back(block);
    }
  }
  if (!state.text.empty()) content.push_back({{"type", "text"}, {"text", state.text}});
  for (const Json& block : state.blocks) {
    if (!has_type(block, "tool_use")) continue;
    // Works on a copy, since the state is const and the private key has to be removed from the
    // output.
    Json tool = block;
    std::optional<std::string> partial;
    if (auto it = tool.find("_partial_json"); it != tool.end()) {
      // The string is copied out before erase, which invalidates the iterator.
      if (it->is_string()) partial = it->get<std::string>();
      tool.erase(it);
    }
    // Collected fragments override the "input" from the start event. If they are blank, that input
    // stays, and a call with neither gets an empty object.
    if (partial && !text::trim(*partial).empty()) {
      // Argument text that does not parse gives {}; the argument check
      // then judges the call against its schema.
      auto read = korvend::json::parse(*partial);
      tool["input"] = read ? std::move(*read) : Json::object();
    } else if (!tool.contains("input")) {
      tool["input"] = Json::object();
    }
    content.push_back(std::move(tool));
  }
  Json answer = {{"content", std::move(content)}};
  // With no usage seen in the stream the member is left out, rather than written as zeros.
  if (state.usage) answer["usage"] = records::token_usage_to_value(*state.usage);
  return answer;
}

}  // namespace korvend::planner
