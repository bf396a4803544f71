/*
 * Builds one labelled prompt block from a plugin's skill file: the declared path is vetted before
 * the disk is touched, and the cut comes last.
 */
#include "daemon/src/plugins/skills.hpp"

#include <fmt/format.h>

#include "base/src/fs.hpp"
#include "base/src/text.hpp"

namespace korvend::daemon {

std::string truncate_with_marker(std::string_view text) {
  std::string_view kept = text::truncate_chars(text, kSkillTextMaxChars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\n[truncated]";
}

std::optional<std::string> format_skill_text(const std::filesystem::path& plugin_dir,
                                             std::string_view label, std::string_view name,
                                             std::string_view declared_path) {
  std::string_view path = text::trim(declared_path);
  // The empty test must precede front(), which is undefined on an empty view. An absolute path
  // would replace plugin_dir in the join below.
  if (path.empty() || path.find("..") != std::string_view::npos || path.front() == '/') {
    return std::nullopt;
  }
  Result<std::string> content = fs::read_file_text(plugin_dir / std::string(path));
  if (!content) return std::nullopt;
  std::string_view body = text::trim(*content);
  if (body.empty()) return std::nullopt;
  // The heading counts toward the 12,000 characters; the marker comes on top.
  return truncate_with_marker(fmt::format("Skill `{}` from `{}`:\n{}", name, label, body));
}

}  // namespace korvend::daemon
