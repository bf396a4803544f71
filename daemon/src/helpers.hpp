// Small text and value helpers shared by route handlers and runs.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/profile.hpp"

namespace korvend::daemon {

inline constexpr size_t kSkillTextMaxChars = 12000;

// The first 12,000 characters (Unicode scalar values) of `text`, followed by
// "\n[truncated]" when the text was longer.
std::string truncate_with_marker(std::string_view text);

// One skill file of a plugin as prompt text: "Skill `{name}` from `{label}`:\n{text}",
// truncated with the marker. The declared path is trimmed; an empty path, one
// holding "..", or an absolute one is skipped, as is an unreadable or empty
// file (nullopt).
std::optional<std::string> format_skill_text(const std::filesystem::path& plugin_dir,
                                             std::string_view label, std::string_view name,
                                             std::string_view declared_path);

// A copy of an optional JSON value, null when absent.
nlohmann::json value_or_null(const std::optional<nlohmann::json>& value);

// The pieces of a comma-separated text that are not empty after trimming,
// trimmed, in order.
std::vector<std::string> comma_items(std::string_view text);

// "{kind} ({percent}%)" for each detected behaviour pattern whose confidence
// is above 0.5, the percentage rounded to a whole number.
std::vector<std::string> pattern_percent_lines(
    const std::vector<records::RuntimePattern>& patterns);

}  // namespace korvend::daemon
