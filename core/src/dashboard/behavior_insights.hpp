// The nightly reading of the user's memories for signs of trading
// behaviour: three groups of tag keywords (bias, discipline, frequency),
// each giving one insight when enough memories match it.
//
// Pure functions over plain values (new insight ids come from the system's
// random source); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/memory/records.hpp"
#include "core/src/records/behavior_insight.hpp"

namespace korvend::dashboard {

// The ids a nightly insight lists: those of its first matches, at most this many.
inline constexpr std::size_t kInsightSourceIdLimit = 5;

// True when one of the tags, lower-cased, contains one of the keywords
// (lower-case themselves) as a substring.
bool tags_match_keywords(const std::vector<std::string>& tags,
                         const std::vector<std::string_view>& keywords);

// The insights of the groups that reach their minimum number of matching
// entries, in group order (bias, discipline, frequency). Every entry is
// looked at, whatever its kind, namespace, age or validity; an entry counts
// once per group and may count in several groups. Each insight gets a new
// UUID and `now_ms` as its creation time.
std::vector<records::BehaviorInsight> detect_behavior_insights(
    const std::vector<memory::MemoryEntry>& entries, std::int64_t now_ms);

}  // namespace korvend::dashboard
