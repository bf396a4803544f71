/*
 * Stateless lookups and conversions over JSON message content, capability lists, expert keywords
 * and plain string lists. Most are linear scans in which list order decides the winner, and a miss
 * comes back as an empty optional, null pointer, empty list or false rather than as an error. The
 * capability functions chain: search_capabilities_by_text yields triples, and capability_for_call
 * turns triples back into full records.
 */
#include "core/src/model_utils.hpp"

#include "base/src/text.hpp"
#include "core/src/search_tokens.hpp"
#include "core/src/tools/tool_policy.hpp"

namespace korvend::core {

nlohmann::json normalize_input_schema(const nlohmann::json& schema) {
  if (schema.is_object()) return schema;
  return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

std::optional<std::string> content_part_text(const nlohmann::json& part) {
  if (!part.is_object()) return std::nullopt;
  // The order gives "text" precedence, even when it is an empty string; a "text" of another type
  // falls through to "delta".
  for (const char* key : {"text", "delta"}) {
    auto it = part.find(key);
    if (it != part.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string join_content_text(const nlohmann::json& content) {
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (std::optional<std::string> text = content_part_text(part)) out += *text;
  }
  return out;
}

std::vector<std::string> collect_message_content_texts(
    const std::vector<nlohmann::json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto it = m.find("content");
    // Messages with string content add no entry, while an array without any text adds an empty
    // string, so positions in the result need not match positions in the input.
    if (it != m.end() && it->is_array()) out.push_back(join_content_text(*it));
  }
  return out;
}

const nlohmann::json* first_text_block(const nlohmann::json& blocks) {
  if (!blocks.is_array()) return nullptr;
  for (const auto& b : blocks) {
    // The null JSON default lets a missing or non-string "type" compare unequal instead of
    // throwing. The returned pointer refers into `blocks` and is valid only while that value lives
    // unchanged.
    if (b.is_object() && b.value("type", nlohmann::json()) == "text") return &b;
  }
  return nullptr;
}

std::optional<std::string> first_system_message_text(
    const std::vector<chat::ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role == chat::MessageRole::kSystem) return m.text;
  }
  return std::nullopt;
}

std::vector<CapabilityTriple> search_capabilities_by_text(
    const std::vector<records::Capability>& capabilities, std::string_view lowered_query) {
  std::vector<CapabilityTriple> out;
  for (const auto& c : capabilities) {
    // An empty query is found at position 0 of any string, so it selects the whole list. A query
    // with capitals left in it cannot match the lowered text.
    if (unicode_lower(c.tool_name).find(lowered_query) != std::string::npos ||
        unicode_lower(c.description).find(lowered_query) != std::string::npos) {
      out.push_back({c.connector_id, c.tool_name, c.description});
    }
  }
  return out;
}

std::vector<records::Capability> capability_for_call(
    const std::vector<CapabilityTriple>& triples,
    const std::vector<records::Capability>& capabilities) {
  std::vector<records::Capability> out;
  for (const auto& t : triples) {
    for (const auto& c : capabilities) {
      if (c.connector_id == t.connector_id && c.tool_name == t.tool_name) {
        out.push_back(c);
        // Stopping at the first match gives at most one record per triple. A triple without a
        // match adds nothing, so the result can be shorter than `triples`.
        break;
      }
    }
  }
  return out;
}

bool is_auto_executable(const records::Capability& c) {
  // The four conditions must hold together; an allowed, automatic tool with a risk other than read
  // still does not qualify.
  return tools::tool_policy_decision_without_context(c) == records::PermissionDecision::kAllow &&
         c.execution_policy == records::ExecutionPolicy::kAuto &&
         c.risk == records::CapabilityRisk::kRead &&
         (c.execution_class == records::ToolOwnershipClass::kGatewayOwned ||
          c.execution_class == records::ToolOwnershipClass::kConnectorOwned);
}

std::optional<records::Capability> first_auto_executable_tool(
    const std::vector<records::Capability>& catalog, const std::vector<std::string>& tool_names) {
  for (const auto& c : catalog) {
    // Catalog order sets the priority; the order of `tool_names` has no effect.
    if (list_contains_str(tool_names, c.tool_name) && is_auto_executable(c)) return c;
  }
  return std::nullopt;
}

std::vector<records::ResearchExpertCall> match_expert_by_keyword(
    const std::vector<ExpertKeywords>& experts, std::string_view question, size_t max_calls) {
  std::vector<records::ResearchExpertCall> calls;
  for (const auto& expert : experts) {
    // Testing before the keywords are scanned makes a `max_calls` of 0 return no calls.
    if (calls.size() >= max_calls) break;
    for (const auto& keyword : expert.keywords) {
      std::string lowered = unicode_lower(keyword);
      // An empty keyword would be found in every question. Trimming serves this test alone: the
      // search below uses the keyword with its surrounding spaces.
      if (text::trim(lowered).empty()) continue;
      if (question.find(lowered) != std::string_view::npos) {
        calls.push_back({expert.id, expert.name + ": " + std::string(question), 1});
        // One hit is enough, so an expert with three matching keywords still gets a single call.
        break;
      }
    }
  }
  return calls;
}

std::string_view judge_dimension_name(JudgeDimension dimension) {
  switch (dimension) {
    case JudgeDimension::kGoalAchievement:
      return "GoalAchievement";
    case JudgeDimension::kEvidenceFidelity:
      return "EvidenceFidelity";
    case JudgeDimension::kPolicyAdherence:
      return "PolicyAdherence";
    case JudgeDimension::kThesisLoyalty:
      return "ThesisLoyalty";
    case JudgeDimension::kHallucination:
      return "Hallucination";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new enumerator has no case.
  return "";
}

bool list_contains_str(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    if (item == text) return true;
  }
  return false;
}

std::optional<std::string> find_symbol_or_strategy_line(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // The prefix must start the line, so leading spaces prevent a match. The whole line is
    // returned, prefix included.
    if (line.starts_with("symbol:") || line.starts_with("strategy:")) return line;
  }
  return std::nullopt;
}

}  // namespace korvend::core
