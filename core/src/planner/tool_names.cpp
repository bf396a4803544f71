/*
 * Turns tool names into the safe names shown to a model and keeps the way back. Each added name is
 * cleaned, made unique against the keys already held, then stored both by position and by key.
 * Suffixes depend on what was added before, so the same list gives the same names only in the same
 * order.
 */
#include "core/src/planner/tool_names.hpp"

#include <fmt/format.h>

#include "base/src/text.hpp"

namespace korvend::planner {

namespace {

bool is_safe_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string sanitize_tool_name(std::string_view tool_name) {
  std::string mapped;
  mapped.reserve(tool_name.size());
  std::string_view rest = tool_name;
  while (!rest.empty()) {
    text::Decoded d = text::decode_utf8(rest);
    rest.remove_prefix(d.length);
    char c = is_safe_char(d.value) ? static_cast<char>(d.value) : '_';
    // Runs of "_" shrink to one as they are written.
    if (c == '_' && !mapped.empty() && mapped.back() == '_') continue;
    mapped.push_back(c);
  }
  size_t first = mapped.find_first_not_of('_');
  // Only "_" or nothing was left; leaving here also keeps npos out of the substr arithmetic below.
  if (first == std::string::npos) return "tool";
  size_t last = mapped.find_last_not_of('_');
  return mapped.substr(first, last - first + 1);
}

const std::string& ToolNameMap::add(std::string_view tool_name) {
  std::string base = sanitize_tool_name(tool_name);
  std::string key = base;
  // The number goes on the base, not on the last try: after "a_b" and "a_b_2", another "a_b"
  // becomes "a_b_3".
  for (unsigned n = 2; tools_.contains(key); ++n) key = fmt::format("{}_{}", base, n);
  tools_.emplace(key, std::string(tool_name));
  // The key is moved only after tools_ has its copy. The returned reference holds until the next
  // add, which may reallocate keys_.
  keys_.push_back(std::move(key));
  return keys_.back();
}

std::optional<std::string_view> ToolNameMap::tool_name_for(std::string_view key) const {
  auto it = tools_.find(key);
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

ToolNameMap sanitize_planner_tool_names(const std::vector<records::Capability>& capabilities) {
  ToolNameMap map;
  for (const records::Capability& capability : capabilities) map.add(capability.tool_name);
  return map;
}

std::string sanitized_tool_name(const ToolNameMap& map, std::string_view tool_name) {
  for (size_t i = 0; i < map.size(); ++i) {
    if (map.tool_name_for(map.key_at(i)) == tool_name) return map.key_at(i);
  }
  return std::string(tool_name);
}

}  // namespace korvend::planner
