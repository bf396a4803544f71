#include "core/src/memory/reflection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/src/text.hpp"

namespace korvend::memory {

namespace {

constexpr std::size_t kRunReflectionChars = 250;
constexpr char kAgentSelfTrust[] = "agent_self";
constexpr char kUnknownTrust[] = "unknown";
constexpr float kReinforcement = 1.1f;

// The text cut to `n` characters, an ellipsis added when it was longer.
std::string shortened(const std::string& text, std::size_t n) {
  if (text::count_chars(text) <= n) return text;
  return std::string(text::truncate_chars(text, n)) + "\u2026";
}

std::string entry_trust(const MemoryEntry& entry) {
  if (entry.metadata.is_object()) {
    auto found = entry.metadata.find("__prov_trust");
    if (found != entry.metadata.end() && found->is_string()) return found->get<std::string>();
  }
  return kUnknownTrust;
}

}  // namespace

std::optional<MemoryRecordInput> build_reflection_records(const std::string& session_id,
                                                          const ToolOutcome& outcome) {
  if (outcome.result_text.size() < kMinReflectedOutputBytes) return std::nullopt;
  MemoryRecordInput record;
  record.namespace_ = kReflectionsNamespace;
  record.content = fmt::format("Run reflection [session={}] {}: {}", session_id, outcome.tool_name,
                               shortened(outcome.result_text, kRunReflectionChars));
  record.tags = {"reflection", "tool:" + outcome.tool_name};
  record.metadata = {
      {"source", "reflection"}, {"session_id", session_id}, {"tool_name", outcome.tool_name}};
  record.kind = MemoryKind::kSemantic;
  record.outcome = outcome.result;
  return record;
}

MemoryRecordInput session_summary_record(const std::string& session_id,
                                         const std::vector<ToolOutcome>& outcomes) {
  std::set<std::string> names;
  for (const ToolOutcome& outcome : outcomes) names.insert(outcome.tool_name);
  MemoryRecordInput record;
  record.namespace_ = kReflectionsNamespace;
  record.content = fmt::format("Session reflection [session={}]: ran tools [{}]", session_id,
                               fmt::join(names, ", "));
  record.tags = {"reflection", "session_summary"};
  record.metadata = {
      {"session_id", session_id}, {"source", "reflection"}, {"tool_count", outcomes.size()}};
  record.kind = MemoryKind::kSemantic;
  record.outcome = nlohmann::json{{"outcome_count", outcomes.size()},
                                  {"session_id", session_id},
                                  {"tools", std::vector<std::string>(names.begin(), names.end())}};
  return record;
}

std::vector<std::string> entity_tags(const MemoryRecordInput& record) {
  std::vector<std::string> tags;
  for (const std::string& tag : record.tags) {
    if (tag.starts_with("symbol:") || tag.starts_with("strategy:")) tags.push_back(tag);
  }
  return tags;
}

void reinforce_entries(std::vector<MemoryEntry>& entries, const MemoryRecordInput& record) {
  std::vector<std::string> entities = entity_tags(record);
  if (entities.empty()) return;
  bool record_self = record.trust.value_or(kUnknownTrust) == kAgentSelfTrust;
  std::vector<std::pair<std::string, float>> raised;
  for (const MemoryEntry& entry : entries) {
    if (entry.namespace_ != record.namespace_) continue;
    bool shares = std::any_of(entities.begin(), entities.end(), [&](const std::string& tag) {
      return std::find(entry.tags.begin(), entry.tags.end(), tag) != entry.tags.end();
    });
    if (!shares || (record_self && entry_trust(entry) == kAgentSelfTrust)) continue;
    raised.emplace_back(
        entry.id, std::min(entry.importance.value * kReinforcement, kMaxReinforcedImportance));
  }
  for (const auto& [id, value] : raised) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const MemoryEntry& entry) { return entry.id == id; });
    if (found != entries.end()) found->importance = std::max(value, 0.0f);
  }
}

}  // namespace korvend::memory
