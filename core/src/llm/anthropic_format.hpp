// The messages wire format (api_style "anthropic"): requests with a
// separate `system` member to the ".../v1/messages" endpoint, answers as
// content blocks, streamed answers as messages events.
//
// Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/src/llm/wire_format.hpp"

namespace korvend::llm {

const WireFormat& anthropic_format();

// The `system` array of a messages request: one text block marked with the
// ephemeral cache control.
nlohmann::json anthropic_system_blocks(std::string_view system_prompt);

}  // namespace korvend::llm
