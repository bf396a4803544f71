/*
 * Checks two layers of the approval decision with tables of hand-made capabilities. The first
 * table runs the whole gate and compares the reason it gives, the second runs the context-free
 * policy decision that the gate consults as its fourth rule. Both build their input through one
 * helper, so a row differs from its neighbours in the listed fields alone.
 */
#include "core/src/tools/auto_approval.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/src/tools/tool_policy.hpp"

namespace korvend::tools {
namespace {

using records::Capability;
using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::PermissionDecision;
using records::ToolOwnershipClass;

Capability capability(std::string tool_name, CapabilityRisk risk, ExecutionPolicy policy,
                      ToolOwnershipClass execution_class) {
  Capability c;
  // The id has to be built before the next line moves tool_name away; in the other order it would
  // be made from a moved-from string.
  c.id = "builtin." + tool_name;
  c.tool_name = std::move(tool_name);
  c.risk = risk;
  c.execution_policy = policy;
  c.execution_class = execution_class;
  return c;
}

// The first row breaks the class, risk and policy rules at once and expects the class reason,
// which pins the order of the tests. Later rows break one rule each, and the last two break none,
// so their reason is nullopt.
TEST(AutoApprovalTest, FirstBlockingRuleWins) {
  const struct {
    std::string tool;
    CapabilityRisk risk;
    ExecutionPolicy policy;
    ToolOwnershipClass cls;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"memory_search", CapabilityRisk::kWrite, ExecutionPolicy::kConfirm,
       ToolOwnershipClass::kUntrustedExecDenied, "execution_class_not_safe"},
      {"memory_search", CapabilityRisk::kRead, ExecutionPolicy::kAuto,
       ToolOwnershipClass::kUntrustedExecDenied, "execution_class_not_safe"},
      {"memory_search", CapabilityRisk::kWrite, ExecutionPolicy::kAuto,
       ToolOwnershipClass::kGatewayOwned, "risk_not_read"},
      {"memory_search", CapabilityRisk::kExternalNetwork, ExecutionPolicy::kAuto,
       ToolOwnershipClass::kGatewayOwned, "risk_not_read"},
      {"memory_search", CapabilityRisk::kRead, ExecutionPolicy::kConfirm,
       ToolOwnershipClass::kGatewayOwned, "execution_policy_not_auto"},
      {"memory_search", CapabilityRisk::kRead, ExecutionPolicy::kProposalOnly,
       ToolOwnershipClass::kGatewayOwned, "execution_policy_not_auto"},
      {"quote", CapabilityRisk::kRead, ExecutionPolicy::kAuto, ToolOwnershipClass::kConnectorOwned,
       "args_unavailable"},
      {"Memory_search", CapabilityRisk::kRead, ExecutionPolicy::kAuto,
       ToolOwnershipClass::kGatewayOwned, "args_unavailable"},
      {"memory_search", CapabilityRisk::kRead, ExecutionPolicy::kAuto,
       ToolOwnershipClass::kGatewayOwned, std::nullopt},
      {"workspace_fetchContextRef", CapabilityRisk::kRead, ExecutionPolicy::kAuto,
       ToolOwnershipClass::kFrontendLocal, std::nullopt},
  };
  for (const auto& c : cases) {
    // The enums are cast to int so that a failing row can be recognised by its numbers in the
    // output.
    EXPECT_EQ(auto_approval_block_reason(capability(c.tool, c.risk, c.policy, c.cls)), c.reason)
        << c.tool << " " << static_cast<int>(c.risk) << " " << static_cast<int>(c.policy) << " "
        << static_cast<int>(c.cls);
  }
}

// An automatic read is allowed, but the same read with class kUntrustedExecDenied is denied, and
// kDeny wins even over a risk that would otherwise ask for confirmation. The policy is looser than
// the gate: it allows kAuto with kExternalNetwork, which the gate blocks as "risk_not_read".
TEST(ToolPolicyWithoutContextTest, DependsOnTheCapabilityAlone) {
  using P = ExecutionPolicy;
  using R = CapabilityRisk;
  using D = PermissionDecision;
  const struct {
    P policy;
    R risk;
    ToolOwnershipClass cls;
    D decision;
  } cases[] = {
      {P::kAuto, R::kRead, ToolOwnershipClass::kGatewayOwned, D::kAllow},
      {P::kAuto, R::kLocalUi, ToolOwnershipClass::kFrontendLocal, D::kAllow},
      {P::kAuto, R::kExternalNetwork, ToolOwnershipClass::kConnectorOwned, D::kAllow},
      {P::kAuto, R::kWrite, ToolOwnershipClass::kGatewayOwned, D::kConfirm},
      {P::kAuto, R::kDestructive, ToolOwnershipClass::kGatewayOwned, D::kConfirm},
      {P::kAuto, R::kTradingDenied, ToolOwnershipClass::kGatewayOwned, D::kConfirm},
      {P::kConfirm, R::kRead, ToolOwnershipClass::kGatewayOwned, D::kConfirm},
      {P::kProposalOnly, R::kRead, ToolOwnershipClass::kGatewayOwned, D::kConfirm},
      {P::kDeny, R::kRead, ToolOwnershipClass::kGatewayOwned, D::kDeny},
      {P::kDeny, R::kTradingDenied, ToolOwnershipClass::kGatewayOwned, D::kDeny},
      {P::kAuto, R::kRead, ToolOwnershipClass::kUntrustedExecDenied, D::kDeny},
  };
  for (const auto& c : cases) {
    // The tool name is the same for all rows, so a difference in the decision comes from policy,
    // risk or class.
    EXPECT_EQ(
        tool_policy_decision_without_context(capability("admin_tool", c.risk, c.policy, c.cls)),
        c.decision)
        << static_cast<int>(c.policy) << " " << static_cast<int>(c.risk) << " "
        << static_cast<int>(c.cls);
  }
}

}  // namespace
}  // namespace korvend::tools
