/*
 * Condenses recent episodic memories into semantic summary records. consolidation_summaries
 * filters the entries, groups them by namespace and first tag, and passes each group to
 * build_semantic_summary, which declines groups that are too small. The results are inputs for new
 * records; nothing is stored here.
 */
#include "core/src/memory/consolidation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/src/memory/ranking.hpp"

namespace korvend::memory {

namespace {

constexpr size_t kMinEpisodes = 3;
constexpr size_t kQuotedEpisodes = 5;

}  // namespace

std::optional<MemoryRecordInput> build_semantic_summary(const std::string& namespace_,
                                                        const std::string& tag,
                                                        const std::vector<MemoryEntry>& episodes) {
  if (episodes.size() < kMinEpisodes) return std::nullopt;
  std::vector<std::string_view> quoted;
  // Only the first few episodes are quoted, in the order given, while the count and the source ids
  // cover all: seven episodes give five quotes, a count of 7 and seven ids.
  for (size_t i = 0; i < std::min(episodes.size(), kQuotedEpisodes); ++i) {
    quoted.push_back(episodes[i].content);
  }
  MemoryRecordInput input;
  input.namespace_ = namespace_;
  input.content = fmt::format("Semantic summary ({} episodes tagged '{}'): {}", episodes.size(),
                              tag, fmt::join(quoted, " | "));
  input.tags = {tag, "semantic_summary"};
  input.metadata = {{"source", "consolidation"},
                    {"episode_count", static_cast<uint64_t>(episodes.size())}};
  input.kind = MemoryKind::kSemantic;
  for (const MemoryEntry& episode : episodes) input.source_episode_ids.push_back(episode.id);
  input.source_origin = "consolidation";
  return input;
}

std::vector<MemoryRecordInput> consolidation_summaries(const std::vector<MemoryEntry>& entries,
                                                       int64_t now_ms) {
  const int64_t cutoff = now_ms - kConsolidationWindowMs;
  // std::string compares byte-wise, so the map keeps the groups in the
  // order they are written.
  std::map<std::pair<std::string, std::string>, std::vector<MemoryEntry>> groups;
  for (const MemoryEntry& entry : entries) {
    // An entry created exactly at the cutoff is still inside the window.
    if (entry.kind != MemoryKind::kEpisodic || entry.created_at_ms < cutoff) continue;
    // A summary is a valid memory: it never carries what was invalidated.
    if (!memory_valid_at(entry, now_ms)) continue;
    // Only the first tag decides the group, so an entry with several tags is summarized once at
    // most.
    std::string tag = entry.tags.empty() ? std::string("untagged") : entry.tags.front();
    groups[{entry.namespace_, std::move(tag)}].push_back(entry);
  }
  std::vector<MemoryRecordInput> summaries;
  for (const auto& [key, episodes] : groups) {
    std::optional<MemoryRecordInput> summary =
        build_semantic_summary(key.first, key.second, episodes);
    // Groups below the minimum gave none and are left out, so the result may be empty.
    if (summary) summaries.push_back(std::move(*summary));
  }
  return summaries;
}

}  // namespace korvend::memory
