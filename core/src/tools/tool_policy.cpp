/*
 * Decides whether a tool call is allowed, held for confirmation or denied, and matches calls
 * against allow rules. decide_tool_policy holds the decision, and the two shorter entry points
 * only fill in null arguments or an empty context before calling it. Rules are tried through
 * rule_matches_call and json_pattern_matches, which falls back to structurally_equal for values
 * that are not both objects. The order of checks matters: the denials and the trading hold return
 * before any rule is read, so no grant can overrule them.
 */
#include "core/src/tools/tool_policy.hpp"

namespace korvend::tools {

using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::PermissionDecision;
using records::ToolOwnershipClass;

namespace {

bool any_rule_matches(const std::vector<settings::ToolAllowRule>& rules, std::string_view tool_name,
                      const nlohmann::json& args) {
  for (const settings::ToolAllowRule& rule : rules) {
    if (rule_matches_call(tool_name, args, rule)) return true;
  }
  return false;
}

bool allowed_by_rules(const ToolPermissionContext& context, const records::Capability& capability,
                      const nlohmann::json& args) {
  return context.session_allow_all ||
         any_rule_matches(context.session_rules, capability.tool_name, args) ||
         any_rule_matches(context.persistent_rules, capability.tool_name, args);
}

// Same type and same content. Unlike nlohmann's operator==, an integer
// never equals a float: 1 and 1.0 are different JSON values here.
bool structurally_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  // Containers are walked by hand because nlohmann's own comparison would apply its looser number
  // rule to the elements and find [1] equal to [1.0].
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!structurally_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Stepping both objects together works because nlohmann::json keeps keys sorted, so equal key
    // sets come in the same order. The size check above keeps the second iterator in range.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !structurally_equal(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

PermissionDecision decide_tool_policy(const ToolPermissionContext& context,
                                      const records::Capability& capability,
                                      const nlohmann::json& args) {
  for (const std::string& prefix : context.hard_deny_prefixes) {
    if (capability.tool_name.starts_with(prefix) || capability.id.starts_with(prefix)) {
      return PermissionDecision::kDeny;
    }
  }
  if (capability.execution_policy == ExecutionPolicy::kDeny ||
      capability.execution_class == ToolOwnershipClass::kUntrustedExecDenied) {
    return PermissionDecision::kDeny;
  }
  // Without a person to ask, a confirmation becomes a refusal.
  const PermissionDecision held =
      context.unattended ? PermissionDecision::kDeny : PermissionDecision::kConfirm;
  switch (capability.risk) {
    // Returns before the rules, so even session_allow_all leaves such a call at confirm, or at
    // deny when unattended.
    case CapabilityRisk::kTradingDenied:
      return held;
    case CapabilityRisk::kRead:
    case CapabilityRisk::kLocalUi:
    case CapabilityRisk::kExternalNetwork:
      // With policy confirm the call goes on to the rules instead.
      if (capability.execution_policy == ExecutionPolicy::kAuto) return PermissionDecision::kAllow;
      break;
    // Policy auto is not enough for these risks: an auto write still needs a matching rule or a
    // grant.
    case CapabilityRisk::kWrite:
    case CapabilityRisk::kDestructive:
      break;
  }
  if (allowed_by_rules(context, capability, args)) return PermissionDecision::kAllow;
  // Reached only when no rule or grant allowed the call. Unattended, a read with policy confirm
  // still runs, while a local_ui call with the same policy is denied.
  if (context.unattended) {
    return capability.risk == CapabilityRisk::kRead ? PermissionDecision::kAllow
                                                    : PermissionDecision::kDeny;
  }
  return PermissionDecision::kConfirm;
}

PermissionDecision tool_policy_decision(const ToolPermissionContext& context,
                                        const records::Capability& capability) {
  // A default-constructed value is JSON null, which an object pattern such as {"a":1} does not
  // match.
  static const nlohmann::json kNoArgs;
  return decide_tool_policy(context, capability, kNoArgs);
}

PermissionDecision tool_policy_decision_without_context(const records::Capability& capability) {
  static const ToolPermissionContext kEmpty;
  return tool_policy_decision(kEmpty, capability);
}

bool rule_matches_call(std::string_view tool_name, const nlohmann::json& args,
                       const settings::ToolAllowRule& rule) {
  return rule.tool_name == tool_name && json_pattern_matches(rule.args_pattern, args);
}

bool json_pattern_matches(const nlohmann::json& pattern, const nlohmann::json& value) {
  // This also holds for nested patterns: {"a":null} accepts any value of "a", but the key must be
  // there.
  if (pattern.is_null()) return true;
  if (pattern.is_object() && value.is_object()) {
    for (const auto& [key, expected] : pattern.items()) {
      auto found = value.find(key);
      // {"a":1} matches {"a":1,"b":2}, but not {"b":2} or {"a":1.0}.
      if (found == value.end() || !json_pattern_matches(expected, *found)) return false;
    }
    return true;
  }
  // Objects inside arrays are compared exactly, so the pattern [{"a":1}] does not match
  // [{"a":1,"b":2}].
  return structurally_equal(pattern, value);
}

// Compares the patterns themselves, not what they match: a null pattern equals only another null
// pattern.
bool tool_allow_rules_equal(const settings::ToolAllowRule& a, const settings::ToolAllowRule& b) {
  return a.tool_name == b.tool_name && structurally_equal(a.args_pattern, b.args_pattern);
}

}  // namespace korvend::tools
