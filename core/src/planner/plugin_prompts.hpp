// The process-wide list of prompt lines contributed by enabled plugins.
//
// Plugin loading stores a pending list; the first system prompt built while
// no list is active moves the pending list into the active one, which then
// stays fixed for the life of the process (so the prompt prefix stays
// stable). Thread-safe: one mutex guards both lists.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvend::planner {

using PromptLines = std::vector<std::pair<std::string, std::string>>;  // (label, text)

// Replaces the pending list, unless a list is already active.
void set_pending_plugin_prompts(PromptLines lines);

// Activates the pending list if none is active yet, and returns the active
// list (nullopt when none was ever stored).
std::optional<PromptLines> active_plugin_prompts();

}  // namespace korvend::planner
