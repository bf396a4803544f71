// Decision briefs: the JSON documents clients hand the daemon, of which only
// a few members are read (into the columns of the store's `briefs` table),
// and the status values a brief moves through.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvend::eval {

// The members of a brief that are copied into columns. A member of the wrong
// JSON type counts as absent.
struct DecisionBriefColumns {
  std::string id;                            // a non-empty string, not trimmed
  std::optional<std::string> intent_symbol;  // `intent.symbol`
  std::optional<std::string> origin;
  std::optional<std::string> stance;
  std::optional<double> confidence;  // any JSON number, as a real

  bool operator==(const DecisionBriefColumns&) const = default;
};

// The column values of `brief`, or none when its `id` is missing, not a
// string or empty (also when `brief` is not an object).
std::optional<DecisionBriefColumns> decision_brief_columns(const nlohmann::json& brief);

// The status of a new brief.
inline constexpr char kOpenBriefStatus[] = "open";

// True for the five status values: open, confirmed, cooldown, cancelled,
// expired (exact, case-sensitive).
bool is_brief_status(std::string_view status);

}  // namespace korvend::eval
