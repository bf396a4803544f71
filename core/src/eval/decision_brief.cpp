/*
 * Picks the few typed members out of a brief's JSON and checks status words against a fixed list.
 * Only a bad id rejects the whole brief; a problem in another member just leaves its column empty.
 */
#include "core/src/eval/decision_brief.hpp"

#include <algorithm>
#include <array>

namespace korvend::eval {

namespace {

// Absent and wrongly typed members give the same empty result, so callers cannot tell them apart.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<DecisionBriefColumns> decision_brief_columns(const nlohmann::json& brief) {
  if (!brief.is_object()) return std::nullopt;
  std::optional<std::string> id = string_member(brief, "id");
  // Only the empty string is refused; an id of one space is kept as it is.
  if (!id || id->empty()) return std::nullopt;
  DecisionBriefColumns columns;
  columns.id = std::move(*id);
  // The object test comes before the inner lookup, so an intent given as the plain string "AAPL"
  // yields no symbol.
  if (auto intent = brief.find("intent"); intent != brief.end() && intent->is_object()) {
    columns.intent_symbol = string_member(*intent, "symbol");
  }
  columns.origin = string_member(brief, "origin");
  columns.stance = string_member(brief, "stance");
  // Integers and fractions both pass, 1 becoming 1.0, while the string "0.8" does not. No range is
  // enforced: -2 is stored as -2.0.
  if (auto confidence = brief.find("confidence");
      confidence != brief.end() && confidence->is_number()) {
    columns.confidence = confidence->get<double>();
  }
  return columns;
}

bool is_brief_status(std::string_view status) {
  static constexpr std::array<std::string_view, 5> kStatuses = {kOpenBriefStatus, "confirmed",
                                                                "cooldown", "cancelled", "expired"};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

}  // namespace korvend::eval
