// The planner's system prompt: one fixed base text, then the project
// instructions (when there are any), then the prompt lines of enabled
// plugins (when there are any). The same text for every request of a
// process, which keeps the prompt prefix cacheable by providers.
//
// Thread-safe; the first build may read the instructions file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/src/planner/plugin_prompts.hpp"

namespace korvend::planner {

// The fixed base text (3,686 bytes of UTF-8, no final line break).
std::string_view base_system_prompt();

// The base text, then "\n\n来自 KORVEND.md 的用户/项目指令:\n" and the
// instructions, then the plugin heading and one "\n[label] text" line per
// plugin line when the list is present and not empty.
std::string compose_system_prompt(const std::optional<std::string>& instructions,
                                  const std::optional<PromptLines>& plugin_lines);

// compose_system_prompt over the process's instructions cache and active
// plugin lines.
std::string build_system_prompt();

}  // namespace korvend::planner
