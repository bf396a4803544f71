// The accumulator of a streamed text answer: OpenAI-style chat-completion
// chunks and Responses events (the subscription endpoint's among them), or
// Anthropic-style messages events, turn into answer text, reasoning text,
// the list of deltas in arrival order and the merged token usage. Plain value owned by one reader;
// the handler is a pure function of the state and one event.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/records/token_usage.hpp"

namespace korvend::llm {

struct StreamDelta {
  enum class Kind { kText, kReasoning };
  std::string text;
  Kind kind = Kind::kText;

  bool operator==(const StreamDelta&) const = default;
};

struct TextStreamState {
  std::optional<records::TokenUsage> usage;
  std::string text;
  std::string reasoning;
  // Every non-empty delta, for callers that forward them as they arrive.
  std::vector<StreamDelta> deltas;
};

inline TextStreamState new_stream_state() { return TextStreamState{}; }

// Folds one event into the state. Events of unknown shape, deltas that are
// not strings and usage counts that are not unsigned integers are ignored.
// The output of "response.completed" / "response.done" is taken only when
// no text arrived before it (and is recorded as no delta).
void handle_text_stream_event(TextStreamState& state, const nlohmann::json& event);

// Folds one Anthropic-style messages event: the usage of the event and of
// its "message", then a "text_delta" (its "text") or a "thinking_delta"
// (its "thinking", else its "text") of the event's "delta". Anything else is
// ignored.
void handle_anthropic_text_stream_event(TextStreamState& state, const nlohmann::json& event);

}  // namespace korvend::llm
