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
#include "core/src/records/research_run.hpp"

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
std::optional<std::string> first_system_message_text(
    const std::vector<chat::ChatMessage>& messages);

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

// True when a call may run without asking: the empty-context policy decision
// is "allow", the policy "auto", the risk "read" and the execution class
// "gateway_owned" or "connector_owned".
bool is_auto_executable(const records::Capability& capability);
// The first capability, in catalog order, named in `tool_names` and
// auto-executable (a named one that is not is passed over).
std::optional<records::Capability> first_auto_executable_tool(
    const std::vector<records::Capability>& catalog, const std::vector<std::string>& tool_names);

// What keyword matching needs of a research expert.
struct ExpertKeywords {
  std::string id;
  std::string name;
  std::vector<std::string> keywords;
};
// For each expert, in order, with a keyword (lower-cased, not blank) found
// in the question: a call {id, "{name}: {question}", group 1}; at most
// `max_calls` of them.
std::vector<records::ResearchExpertCall> match_expert_by_keyword(
    const std::vector<ExpertKeywords>& experts, std::string_view question, size_t max_calls);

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
