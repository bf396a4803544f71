#include "core/src/tools/tool_policy.hpp"

namespace korvend::tools {

using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::PermissionDecision;
using records::ToolOwnershipClass;

PermissionDecision tool_policy_decision_without_context(const records::Capability& capability) {
  if (capability.execution_policy == ExecutionPolicy::kDeny ||
      capability.execution_class == ToolOwnershipClass::kUntrustedExecDenied) {
    return PermissionDecision::kDeny;
  }
  if (capability.execution_policy != ExecutionPolicy::kAuto) return PermissionDecision::kConfirm;
  switch (capability.risk) {
    case CapabilityRisk::kRead:
    case CapabilityRisk::kLocalUi:
    case CapabilityRisk::kExternalNetwork:
      return PermissionDecision::kAllow;
    case CapabilityRisk::kWrite:
    case CapabilityRisk::kDestructive:
    case CapabilityRisk::kTradingDenied:
      break;
  }
  // Write and destructive calls would go to the rule step, which finds no
  // rule and no grant; trading calls are always confirmed.
  return PermissionDecision::kConfirm;
}

}  // namespace korvend::tools
