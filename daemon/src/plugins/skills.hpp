// Prompt text that installed plugins contribute: skill files and default
// prompts, cut to a size the planner's system prompt can carry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvend::daemon {

inline constexpr size_t kSkillTextMaxChars = 12000;

// The first 12,000 characters (Unicode scalar values) of `text`, followed by
// "\n[truncated]" when the text was longer.
std::string truncate_with_marker(std::string_view text);

// One skill file of a plugin as prompt text: "Skill `{name}` from
// `{label}`:\n{text}", truncated with the marker. The declared path is trimmed;
// an empty path, one holding "..", or an absolute one is skipped, as is an
// unreadable or empty file (nullopt).
std::optional<std::string> format_skill_text(const std::filesystem::path& plugin_dir,
                                             std::string_view label, std::string_view name,
                                             std::string_view declared_path);

}  // namespace korvend::daemon
