// Looking capabilities up by text and by call, and the test of whether a
// capability may run without asking. Pure functions over catalog copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/capability.hpp"
#include "core/src/tools/tool_policy.hpp"

namespace korvend::tools {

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

// True when a call may run without asking: the policy decision in `context`
// (by default the empty one) is "allow", the policy "auto", the risk "read"
// and the execution class "gateway_owned" or "connector_owned".
bool is_auto_executable(const records::Capability& capability,
                        const ToolPermissionContext& context = {});
// The first capability, in catalog order, named in `tool_names` and
// auto-executable (a named one that is not is passed over).
std::optional<records::Capability> first_auto_executable_tool(
    const std::vector<records::Capability>& catalog, const std::vector<std::string>& tool_names);

}  // namespace korvend::tools
