// The arithmetic of the user profile the nightly dashboard checks derive:
// the ranking of counted keys, the preferred topics and tasks and the
// busiest namespaces of the memories, the stored insights as detected
// patterns, the consistency score and the sessions per week.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/memory/records.hpp"
#include "core/src/records/behavior_insight.hpp"
#include "core/src/records/profile.hpp"

namespace korvend::dashboard {

inline constexpr std::size_t kPreferredTaskLimit = 8;
inline constexpr std::size_t kPreferredTopicLimit = 10;
inline constexpr std::size_t kNamespaceLimit = 8;

// Keys with their counts, ranked by count descending, ties by key ascending
// in byte order, cut to `limit`.
std::vector<std::pair<std::string, std::uint64_t>> top_counted(
    const std::map<std::string, std::uint64_t>& counts, std::size_t limit);

// The keys of top_counted.
std::vector<std::string> top_counted_keys(const std::map<std::string, std::uint64_t>& counts,
                                          std::size_t limit);

// Every tag by its trimmed text, tags empty after trimming left out.
std::map<std::string, std::uint64_t> topic_counts(const std::vector<memory::MemoryEntry>& entries);

// Tags that look like tasks (lower-cased they contain "task:", "workflow",
// "research" or "brief"), by their text as stored.
std::map<std::string, std::uint64_t> task_counts(const std::vector<memory::MemoryEntry>& entries);

// Entries per namespace as stored, namespaces empty after trimming left out;
// the fullest kNamespaceLimit.
std::vector<records::NamespaceUsageStat> busiest_namespaces(
    const std::vector<memory::MemoryEntry>& entries);

// One pattern per insight, in the insights' order: kind "<kind>:<label>",
// the insight's confidence and ids, evidence_count the number of ids.
std::vector<records::RuntimePattern> runtime_patterns(
    const std::vector<records::BehaviorInsight>& insights);

// 0.3 x the mean insight confidence + 0.7 x the mean tool success rate
// (each mean 0 over an empty list), clamped to [0, 1].
double runtime_consistency_score(const std::vector<records::BehaviorInsight>& insights,
                                 const std::vector<records::ToolUsageStat>& tools);

// The number of sessions and the earliest creation time among them, as the
// store reports them.
struct SessionSpan {
  std::int64_t count = 0;
  std::int64_t earliest_ms = 0;
};

// Sessions per week since the earliest one, counting at least one week; 0
// without a span, with no session or with an earliest time below 1.
double session_frequency_per_week(const std::optional<SessionSpan>& span, std::int64_t now_ms);

// What the profile is derived from.
struct ProfileSources {
  std::vector<memory::MemoryEntry> entries;
  std::vector<records::BehaviorInsight> insights;  // newest first
  std::vector<records::ToolUsageStat> tools;       // most called first
  std::optional<SessionSpan> sessions;
  std::int64_t now_ms = 0;
};

// The profile "default" of these sources, stamped with `now_ms`.
records::UserProfile derive_user_profile(ProfileSources sources);

}  // namespace korvend::dashboard
