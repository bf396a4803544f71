/*
 * Reduces memory entries, insights, tool statistics and a session span to one user profile.
 * derive_user_profile calls the other functions and fills one field from each. The tag and
 * namespace rankings share one path: tally into a std::map, whose ascending keys settle ties, then
 * let top_counted rank and cut. No state is kept between calls; the one order that matters is that
 * the tools are scored before they are moved into the profile.
 */
#include "core/src/dashboard/user_profile.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/src/text.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::dashboard {

namespace {

// 7 x 24 x 3,600 x 1,000, held as a double so that part weeks survive the division.
constexpr double kMillisPerWeek = 604'800'000.0;

// A mark may sit anywhere in the tag, so "Subtask:x" matches through "task:", while a plain "task"
// without the colon does not. The marks must stay lower-case, because they are compared with the
// lowered tag.
bool is_task_tag(const std::string& tag) {
  static constexpr std::array<std::string_view, 4> kMarks = {"task:", "workflow", "research",
                                                             "brief"};
  std::string lower = core::unicode_lower(tag);
  return std::any_of(kMarks.begin(), kMarks.end(), [&lower](std::string_view mark) {
    return lower.find(mark) != std::string::npos;
  });
}

template <class T, class Value>
double mean_of(const std::vector<T>& items, Value value) {
  // Without this, an empty list would give 0/0, a NaN that std::clamp in the consistency score
  // passes through.
  if (items.empty()) return 0.0;
  double sum = 0.0;
  for (const T& item : items) sum += value(item);
  return sum / static_cast<double>(items.size());
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> top_counted(
    const std::map<std::string, std::uint64_t>& counts, std::size_t limit) {
  // The map is in ascending key order; a stable sort by count keeps it
  // within equal counts.
  std::vector<std::pair<std::string, std::uint64_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The size test matters: resize on a shorter list would pad it with empty keys of count 0.
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

std::vector<std::string> top_counted_keys(const std::map<std::string, std::uint64_t>& counts,
                                          std::size_t limit) {
  std::vector<std::string> keys;
  // The loop keeps the returned vector alive, so its keys can be moved out rather than copied.
  for (auto& [key, count] : top_counted(counts, limit)) keys.push_back(std::move(key));
  return keys;
}

std::map<std::string, std::uint64_t> topic_counts(const std::vector<memory::MemoryEntry>& entries) {
  std::map<std::string, std::uint64_t> counts;
  for (const memory::MemoryEntry& entry : entries) {
    for (const std::string& tag : entry.tags) {
      std::string_view topic = text::trim(tag);
      // Tags are counted, not entries: one entry holding both " x " and "x" adds 2 to "x".
      if (!topic.empty()) ++counts[std::string(topic)];
    }
  }
  return counts;
}

std::map<std::string, std::uint64_t> task_counts(const std::vector<memory::MemoryEntry>& entries) {
  std::map<std::string, std::uint64_t> counts;
  for (const memory::MemoryEntry& entry : entries) {
    for (const std::string& tag : entry.tags) {
      // The key keeps its spaces and case, unlike in topic_counts, so " Brief note " and "Brief
      // note" are two tasks but one topic.
      if (is_task_tag(tag)) ++counts[tag];
    }
  }
  return counts;
}

std::vector<records::NamespaceUsageStat> busiest_namespaces(
    const std::vector<memory::MemoryEntry>& entries) {
  std::map<std::string, std::uint64_t> counts;
  for (const memory::MemoryEntry& entry : entries) {
    // Trimming only decides whether the name is blank; " a" and "a" stay separate namespaces.
    if (!text::trim(entry.namespace_).empty()) ++counts[entry.namespace_];
  }
  std::vector<records::NamespaceUsageStat> stats;
  for (auto& [name, count] : top_counted(counts, kNamespaceLimit)) {
    stats.push_back({.namespace_ = std::move(name), .entry_count = count});
  }
  return stats;
}

std::vector<records::RuntimePattern> runtime_patterns(
    const std::vector<records::BehaviorInsight>& insights) {
  std::vector<records::RuntimePattern> patterns;
  for (const records::BehaviorInsight& insight : insights) {
    patterns.push_back({.kind = insight.kind + ":" + insight.label,
                        .confidence = insight.confidence,
                        .evidence_count = insight.source_memory_ids.size(),
                        .source_memory_ids = insight.source_memory_ids});
  }
  return patterns;
}

double runtime_consistency_score(const std::vector<records::BehaviorInsight>& insights,
                                 const std::vector<records::ToolUsageStat>& tools) {
  double confidence = mean_of(insights, [](const auto& i) { return i.confidence; });
  double success = mean_of(tools, [](const auto& t) { return t.success_rate; });
  // The clamp covers inputs outside [0, 1]: confidence 5.0 with success 1.0 gives 1.5 + 0.7 = 2.2,
  // returned as 1.0.
  return std::clamp(0.3 * confidence + 0.7 * success, 0.0, 1.0);
}

double session_frequency_per_week(const std::optional<SessionSpan>& span, std::int64_t now_ms) {
  if (!span || span->count < 1 || span->earliest_ms < 1) return 0.0;
  // The floor of one week also absorbs a negative difference, when the earliest time lies after
  // now_ms. 7 sessions over 28 days give 7 / 4 = 1.75.
  double weeks = std::max(static_cast<double>(now_ms - span->earliest_ms) / kMillisPerWeek, 1.0);
  return static_cast<double>(span->count) / weeks;
}

records::UserProfile derive_user_profile(ProfileSources sources) {
  records::UserProfile profile;
  profile.id = records::kDefaultProfileId;
  profile.preferred_tasks = top_counted_keys(task_counts(sources.entries), kPreferredTaskLimit);
  profile.preferred_topics = top_counted_keys(topic_counts(sources.entries), kPreferredTopicLimit);
  profile.memory_namespaces = busiest_namespaces(sources.entries);
  profile.detected_patterns = runtime_patterns(sources.insights);
  profile.runtime_consistency_score = runtime_consistency_score(sources.insights, sources.tools);
  profile.session_frequency_per_week = session_frequency_per_week(sources.sessions, sources.now_ms);
  // Must follow the consistency score, which reads the tools; once moved from, the list can no
  // longer be relied on.
  profile.most_used_tools = std::move(sources.tools);
  profile.updated_at_ms = sources.now_ms;
  return profile;
}

}  // namespace korvend::dashboard
