/*
 * Folds streamed model events, one at a time, into a TextStreamState owned by the caller. Each of
 * the two handlers first merges the usage an event carries, then picks out its text and reasoning
 * pieces and passes them to add_delta, which keeps the joined strings and the delta list in step.
 * The one exception is the output of a finished Responses answer, which goes straight into the
 * text. Events must be fed in arrival order, since the pieces are simply appended.
 */
#include "core/src/llm/text_stream.hpp"

#include <string_view>

#include "base/src/json_access.hpp"
#include "core/src/llm/content.hpp"
#include "core/src/llm/usage.hpp"

namespace korvend::llm {

namespace {

using ::korvend::json::member;
using ::korvend::json::string_member;

// Takes the result of a member lookup as it is: null, a non-string and an empty string all leave
// the state unchanged, so callers need no checks of their own.
void add_delta(TextStreamState& state, const nlohmann::json* value, StreamDelta::Kind kind) {
  if (value == nullptr || !value->is_string()) return;
  const std::string& delta = value->get_ref<const std::string&>();
  if (delta.empty()) return;
  (kind == StreamDelta::Kind::kText ? state.text : state.reasoning) += delta;
  state.deltas.push_back({delta, kind});
}

// The text parts of every output item of a finished Responses answer.
std::string completed_output_text(const nlohmann::json& event) {
  const nlohmann::json* response = member(event, "response");
  const nlohmann::json* output = response != nullptr ? member(*response, "output") : nullptr;
  if (output == nullptr || !output->is_array()) return {};
  std::string text;
  for (const nlohmann::json& item : *output) {
    // Items without a content array, such as reasoning items, add nothing, and the rest are joined
    // in output order without a separator.
    const nlohmann::json* content = member(item, "content");
    if (content != nullptr && content->is_array()) text += join_content_text(*content);
  }
  return text;
}

void handle_typed_event(TextStreamState& state, const nlohmann::json& event,
                        std::string_view type) {
  if (type == "response.output_text.delta" || type == "output_text.delta") {
    add_delta(state, member(event, "delta"), StreamDelta::Kind::kText);
  } else if (type == "response.reasoning_summary_text.delta" ||
             type == "response.reasoning_text.delta" || type == "reasoning.delta") {
    add_delta(state, member(event, "delta"), StreamDelta::Kind::kReasoning);
  } else if (type == "response.completed" || type == "response.done") {
    // The finished answer repeats what the deltas already delivered, so taking it after "Hel" and
    // "lo" would double the text. Earlier reasoning does not block it. A caller that forwards
    // deltas alone will not see this text and has to read state.text.
    if (state.text.empty()) state.text += completed_output_text(event);
  }
}

}  // namespace

void handle_text_stream_event(TextStreamState& state, const nlohmann::json& event) {
  if (std::optional<TokenUsage> usage = parse_openai_usage(event)) {
    records::merge_token_usage(state.usage, *usage);
  }
  // Responses events nest their usage under "response", while chat chunks carry it at the top
  // level, which the call above reads.
  if (const nlohmann::json* response = member(event, "response")) {
    if (const nlohmann::json* usage = member(*response, "usage")) {
      if (std::optional<TokenUsage> read = parse_usage_object(*usage)) {
        records::merge_token_usage(state.usage, *read);
      }
    }
  }

  if (const std::string* type = string_member(event, "type")) {
    handle_typed_event(state, event, *type);
  }

  const nlohmann::json* choices = member(event, "choices");
  if (choices == nullptr || !choices->is_array()) return;
  // All choices feed the same text in array order; their index is not looked at.
  for (const nlohmann::json& choice : *choices) {
    const nlohmann::json* delta = member(choice, "delta");
    if (delta == nullptr || !delta->is_object()) continue;
    const nlohmann::json* reasoning = member(*delta, "reasoning_content");
    // The fallback depends on the key being absent. A reasoning_content that is present but null
    // gives a non-null pointer, so "reasoning" is not read.
    if (reasoning == nullptr) reasoning = member(*delta, "reasoning");
    add_delta(state, reasoning, StreamDelta::Kind::kReasoning);
    add_delta(state, member(*delta, "content"), StreamDelta::Kind::kText);
  }
}

void handle_anthropic_text_stream_event(TextStreamState& state, const nlohmann::json& event) {
  if (std::optional<TokenUsage> usage = parse_anthropic_usage(event)) {
    records::merge_token_usage(state.usage, *usage);
  }
  if (const nlohmann::json* message = member(event, "message")) {
    if (std::optional<TokenUsage> usage = parse_anthropic_usage(*message)) {
      records::merge_token_usage(state.usage, *usage);
    }
  }

  // Usage is merged before this point because an event may carry counts and no usable delta, as
  // message_start and message_delta do.
  const nlohmann::json* delta = member(event, "delta");
  if (delta == nullptr || !delta->is_object()) return;
  const std::string* type = string_member(*delta, "type");
  if (type == nullptr) return;
  if (*type == "text_delta") {
    add_delta(state, member(*delta, "text"), StreamDelta::Kind::kText);
  } else if (*type == "thinking_delta") {
    const nlohmann::json* thinking = member(*delta, "thinking");
    // As with reasoning_content above, an empty "thinking" still counts as present and keeps
    // "text" from being read.
    if (thinking == nullptr) thinking = member(*delta, "text");
    add_delta(state, thinking, StreamDelta::Kind::kReasoning);
  }
}

}  // namespace korvend::llm
