// The user profile and its statistics records, stored as compact JSON text
// (declaration order, every key written) in the `profile_json` column of the
// `user_profiles` row whose id is "default".
//
// Every field has a default, so any subset of keys reads; null is refused
// everywhere. Plain values; a UserProfile owns its lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_record.hpp"

namespace korvend::records {

inline constexpr char kDefaultProfileId[] = "default";

struct NamespaceUsageStat {
  std::string namespace_;  // key `namespace`
  std::uint64_t entry_count = 0;

  bool operator==(const NamespaceUsageStat&) const = default;
};
constexpr auto json_record(json::Tag<NamespaceUsageStat>) {
  using N = NamespaceUsageStat;
  return json::record<N>("NamespaceUsageStat", json::defaulted("namespace", &N::namespace_),
                         json::defaulted("entry_count", &N::entry_count));
}

struct ToolUsageStat {
  std::string tool_name;
  std::uint64_t call_count = 0;
  double success_rate = 0.0;

  bool operator==(const ToolUsageStat&) const = default;
};
constexpr auto json_record(json::Tag<ToolUsageStat>) {
  using T = ToolUsageStat;
  return json::record<T>("ToolUsageStat", json::defaulted("tool_name", &T::tool_name),
                         json::defaulted("call_count", &T::call_count),
                         json::defaulted("success_rate", &T::success_rate));
}

struct RuntimePattern {
  std::string kind;
  double confidence = 0.0;
  std::uint64_t evidence_count = 0;
  std::vector<std::string> source_memory_ids;

  bool operator==(const RuntimePattern&) const = default;
};
constexpr auto json_record(json::Tag<RuntimePattern>) {
  using P = RuntimePattern;
  return json::record<P>("RuntimePattern", json::defaulted("kind", &P::kind),
                         json::defaulted("confidence", &P::confidence),
                         json::defaulted("evidence_count", &P::evidence_count),
                         json::defaulted("source_memory_ids", &P::source_memory_ids));
}

struct UserProfile {
  std::string id;
  std::vector<std::string> preferred_tasks;
  std::vector<std::string> preferred_topics;
  std::vector<NamespaceUsageStat> memory_namespaces;
  std::vector<RuntimePattern> detected_patterns;
  double runtime_consistency_score = 0.0;
  double session_frequency_per_week = 0.0;
  std::vector<ToolUsageStat> most_used_tools;
  std::int64_t updated_at_ms = 0;

  bool operator==(const UserProfile&) const = default;
};
constexpr auto json_record(json::Tag<UserProfile>) {
  using U = UserProfile;
  return json::record<U>(
      "UserProfile", json::defaulted("id", &U::id),
      json::defaulted("preferred_tasks", &U::preferred_tasks),
      json::defaulted("preferred_topics", &U::preferred_topics),
      json::defaulted("memory_namespaces", &U::memory_namespaces),
      json::defaulted("detected_patterns", &U::detected_patterns),
      json::defaulted("runtime_consistency_score", &U::runtime_consistency_score),
      json::defaulted("session_frequency_per_week", &U::session_frequency_per_week),
      json::defaulted("most_used_tools", &U::most_used_tools),
      json::defaulted("updated_at_ms", &U::updated_at_ms));
}

// Compact text for storage: every key, declaration order.
std::string user_profile_to_text(const UserProfile& profile);

// Reads stored profile text; the error is the JSON reader's.
json::ReadResult<UserProfile> user_profile_from_text(std::string_view text);

}  // namespace korvend::records
