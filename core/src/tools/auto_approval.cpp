/*
 * Tests one capability through a chain of early returns, so the first rule that blocks supplies
 * the reason and the later ones are not evaluated. Passing them all yields nullopt, which means
 * the tool may run unasked.
 */
#include "core/src/tools/auto_approval.hpp"

#include "core/src/tools/tool_policy.hpp"

namespace korvend::tools {

using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::PermissionDecision;
using records::ToolOwnershipClass;

std::optional<std::string_view> auto_approval_block_reason(const records::Capability& capability) {
  if (capability.execution_class == ToolOwnershipClass::kUntrustedExecDenied) {
    return "execution_class_not_safe";
  }
  if (capability.risk != CapabilityRisk::kRead) return "risk_not_read";
  if (capability.execution_policy != ExecutionPolicy::kAuto) return "execution_policy_not_auto";
  if (tool_policy_decision_without_context(capability) != PermissionDecision::kAllow) {
    return "policy_not_allow";
  }
  // Only for these two built-in tools can a delegated run supply the
  // arguments itself.
  if (capability.tool_name != "memory_search" &&
      capability.tool_name != "workspace_fetchContextRef") {
    // The comparison is case-sensitive: "Memory_search" passes the other rules and ends here.
    return "args_unavailable";
  }
  return std::nullopt;
}

}  // namespace korvend::tools
