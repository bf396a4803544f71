/*
 * Turns a stored user profile into one line of text. Each section is collected as a separate part
 * and joined at the end, so a skipped section leaves no stray separator. The consistency part is
 * added without a condition, so the summary is not empty even for a blank profile.
 */
#include "core/src/chat/profile_summary.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvend::chat {

namespace {

constexpr std::size_t kCommonToolsShown = 5;

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

std::vector<std::string> pattern_percent_lines(
    const std::vector<records::RuntimePattern>& patterns) {
  std::vector<std::string> out;
  for (const records::RuntimePattern& p : patterns) {
    // The bound is strict: exactly 0.5 is left out, while 0.756 is shown as "76%".
    if (p.confidence > 0.5)
      out.push_back(fmt::format("{} ({:.0f}%)", p.kind, p.confidence * 100.0));
  }
  return out;
}

std::string user_profile_summary(const records::UserProfile& profile) {
  std::vector<std::string> parts;
  if (!profile.preferred_tasks.empty()) {
    parts.push_back("Frequent tasks: " + joined(profile.preferred_tasks));
  }
  if (!profile.preferred_topics.empty()) {
    parts.push_back("Frequent topics: " + joined(profile.preferred_topics));
  }
  if (!profile.most_used_tools.empty()) {
    std::vector<std::string> tools;
    // Takes the smaller of the two counts, so a list of three tools is not read past its end. The
    // stored order is kept; nothing is sorted here.
    std::size_t shown = std::min(profile.most_used_tools.size(), kCommonToolsShown);
    for (std::size_t i = 0; i < shown; ++i) {
      const records::ToolUsageStat& tool = profile.most_used_tools[i];
      tools.push_back(fmt::format("{} x{}", tool.tool_name, tool.call_count));
    }
    parts.push_back("Common tools: " + joined(tools));
  }
  parts.push_back(
      fmt::format("Runtime consistency: {:.0f}%", profile.runtime_consistency_score * 100.0));
  std::vector<std::string> patterns = pattern_percent_lines(profile.detected_patterns);
  if (!patterns.empty()) parts.push_back("Observed patterns: " + joined(patterns));
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace korvend::chat
