// The chat-completions wire format (api_style "openai"): requests with the
// system prompt as the first message to ".../chat/completions", answers as
// `choices`, streamed answers as chat-completion chunks. The subscription
// provider speaks it too, but only streams, to the Responses endpoint of its
// login, and sends no `max_tokens`.
//
// Stateless; safe from any thread.
#pragma once

#include "core/src/llm/wire_format.hpp"

namespace korvend::llm {

const WireFormat& openai_format();

}  // namespace korvend::llm
