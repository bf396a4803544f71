// Small pure helpers over provider answers and capabilities, shared by the
// model layer, the planner and research.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/chat/message.hpp"
#include "core/src/records/capability.hpp"

namespace korvend::core {

// A JSON object is kept; anything else becomes {"type":"object","properties":{}}.
nlohmann::json normalize_input_schema(const nlohmann::json& schema);

// A content part's "text" when it is a string, else its "delta" when it is a
// string.
std::optional<std::string> content_part_text(const nlohmann::json& part);
// The texts of a content array's parts, concatenated.
std::string join_content_text(const nlohmann::json& content);
// join_content_text of each message whose "content" is an array.
std::vector<std::string> collect_message_content_texts(const std::vector<nlohmann::json>& messages);
// The first block whose "type" is "text".
const nlohmann::json* first_text_block(const nlohmann::json& blocks);
// The text of the first system message.
std::optional<std::string> first_system_message_text(const std::vector<chat::ChatMessage>& messages);

struct CapabilityTriple {
  std::string connector_id;
  std::string tool_name;
  std::string description;
};

// Capabilities whose lower-cased tool name or description contains the
// (already lower-cased) query, in list order.
std::vector<CapabilityTriple> search_capabilities_by_text(
    const std::vector<records::Capability>& capabilities, std::string_view lowered_query);
// For each triple, the first capability with its connector id and tool name.
std::vector<records::Capability> capability_for_call(
    const std::vector<CapabilityTriple>& triples,
    const std::vector<records::Capability>& capabilities);

enum class JudgeDimension {
  kGoalAchievement,
  kEvidenceFidelity,
  kPolicyAdherence,
  kThesisLoyalty,
  kHallucination
};
std::string_view judge_dimension_name(JudgeDimension dimension);

bool list_contains_str(const std::vector<std::string>& list, std::string_view text);
// The first line beginning with "symbol:" or "strategy:" (case-sensitive).
std::optional<std::string> find_symbol_or_strategy_line(const std::vector<std::string>& lines);

}  // namespace korvend::core
