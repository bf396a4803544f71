// The nightly consolidation's selection: the episodes of the last day,
// grouped by namespace and first tag, and one semantic summary for each
// group of three or more. Pure: the daemon records and stores what it gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/memory/records.hpp"

namespace korvend::memory {

inline constexpr int64_t kConsolidationWindowMs = 86'400'000;

// The summary of one group, or none for fewer than three episodes: content
// "Semantic summary (N episodes tagged '<tag>'): " with the first five
// contents joined by " | ", tags <tag> and "semantic_summary", metadata
// {"episode_count","source"}, kind semantic, every episode's id as a source,
// origin "consolidation".
std::optional<MemoryRecordInput> build_semantic_summary(const std::string& namespace_,
                                                        const std::string& tag,
                                                        const std::vector<MemoryEntry>& episodes);

// The summaries of `entries` at `now_ms`: episodic entries created at most
// 24 hours before (the bound taken) and valid at `now_ms` (not invalidated,
// their validity begun; memory_valid_at), grouped by
// namespace as stored and first tag ("untagged" without tags), groups in
// byte order of namespace then tag, episodes in list order.
std::vector<MemoryRecordInput> consolidation_summaries(const std::vector<MemoryEntry>& entries,
                                                       int64_t now_ms);

}  // namespace korvend::memory
