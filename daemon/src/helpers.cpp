/*
 * Turns plugin files, comma lists, optional JSON and pattern records into plain text and values.
 * Input that can't be used gives nullopt or is left out of the result, not reported as an error.
 */
#include "daemon/src/helpers.hpp"

#include <fmt/format.h>

#include "base/src/fs.hpp"
#include "base/src/text.hpp"

namespace korvend::daemon {

std::string truncate_with_marker(std::string_view text) {
  std::string_view kept = text::truncate_chars(text, kSkillTextMaxChars);
  // The kept part is a prefix of the text, so equal byte sizes mean that nothing was cut.
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\n[truncated]";
}

std::optional<std::string> format_skill_text(const std::filesystem::path& plugin_dir,
                                             std::string_view label, std::string_view name,
                                             std::string_view declared_path) {
  std::string_view path = text::trim(declared_path);
  // The empty check must come first, as front() needs a character. Any ".." is refused, even
  // inside a name such as "a..b.md".
  if (path.empty() || path.find("..") != std::string_view::npos || path.front() == '/') {
    return std::nullopt;
  }
  Result<std::string> content = fs::read_file_text(plugin_dir / std::string(path));
  if (!content) return std::nullopt;
  std::string_view body = text::trim(*content);
  if (body.empty()) return std::nullopt;
  // The limit applies to the heading and body together, so a long label or name leaves less room
  // for the body.
  return truncate_with_marker(fmt::format("Skill `{}` from `{}`:\n{}", name, label, body));
}

nlohmann::json value_or_null(const std::optional<nlohmann::json>& value) {
  return value ? *value : nlohmann::json();
}

std::vector<std::string> comma_items(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = text.find(',');
    // Without a comma the count is npos and substr takes the whole rest, so the last item is
    // handled before the loop breaks.
    std::string_view item = text::trim(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> pattern_percent_lines(
    const std::vector<records::RuntimePattern>& patterns) {
  std::vector<std::string> out;
  for (const records::RuntimePattern& p : patterns) {
    if (p.confidence > 0.5)
      out.push_back(fmt::format("{} ({:.0f}%)", p.kind, p.confidence * 100.0));
  }
  return out;
}

}  // namespace korvend::daemon
