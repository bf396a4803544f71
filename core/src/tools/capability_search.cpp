/*
 * Narrows a capability list by text, maps the resulting triples back to full capabilities, and
 * picks one that may run unasked. Each step is a linear scan that keeps input order and returns
 * copies.
 */
#include "core/src/tools/capability_search.hpp"

#include "base/src/text.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::tools {

using core::unicode_lower;

std::vector<CapabilityTriple> search_capabilities_by_text(
    const std::vector<records::Capability>& capabilities, std::string_view lowered_query) {
  std::vector<CapabilityTriple> out;
  for (const auto& c : capabilities) {
    // An empty query is found at position 0 of any string, so it selects the whole list.
    if (unicode_lower(c.tool_name).find(lowered_query) != std::string::npos ||
        unicode_lower(c.description).find(lowered_query) != std::string::npos) {
      out.push_back({c.connector_id, c.tool_name, c.description});
    }
  }
  return out;
}

// A triple without a match is skipped, so the result can be shorter than the input and positions
// need not line up. The description of the triple is ignored.
std::vector<records::Capability> capability_for_call(
    const std::vector<CapabilityTriple>& triples,
    const std::vector<records::Capability>& capabilities) {
  std::vector<records::Capability> out;
  for (const auto& t : triples) {
    for (const auto& c : capabilities) {
      if (c.connector_id == t.connector_id && c.tool_name == t.tool_name) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

bool is_auto_executable(const records::Capability& c, const ToolPermissionContext& context) {
  return tool_policy_decision(context, c) == records::PermissionDecision::kAllow &&
         c.execution_policy == records::ExecutionPolicy::kAuto &&
         c.risk == records::CapabilityRisk::kRead &&
         (c.execution_class == records::ToolOwnershipClass::kGatewayOwned ||
          c.execution_class == records::ToolOwnershipClass::kConnectorOwned);
}

// Catalog order decides, not the order of tool_names.
std::optional<records::Capability> first_auto_executable_tool(
    const std::vector<records::Capability>& catalog, const std::vector<std::string>& tool_names) {
  for (const auto& c : catalog) {
    if (text::list_contains_str(tool_names, c.tool_name) && is_auto_executable(c)) return c;
  }
  return std::nullopt;
}

}  // namespace korvend::tools
