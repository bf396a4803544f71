// The tool policy decision: whether a planned call runs at once (allow),
// waits for a person's approval (confirm) or never runs (deny), from the
// call's capability, its arguments and the permission context of the run.
//
// Pure functions: no file, no lock, no side effect; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/capability.hpp"
#include "core/src/records/capability_snapshot.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::tools {

// What the decision weighs besides the capability. Built per run and owned
// by it; the default is the empty context (nothing denied by prefix, no
// rule, no grant).
struct ToolPermissionContext {
  // Matched as written against the tool name and the id: byte-wise,
  // case-sensitive, an empty prefix matches every call.
  std::vector<std::string> hard_deny_prefixes{};
  std::vector<settings::ToolAllowRule> session_rules{};     // grants of scope `session`
  std::vector<settings::ToolAllowRule> persistent_rules{};  // settings' permission_allow_rules
  bool session_allow_all = false;                           // a grant of scope `session_all`
  // Nobody is there to approve: what would be held for confirmation is
  // denied, and a call no rule allows runs only when it merely reads.
  bool unattended = false;
};

// In order: a hard-deny prefix of the tool name or id denies; policy deny or
// an untrusted execution class denies; policy auto with risk read, local_ui
// or external_network allows; risk trading_denied is confirmed (no rule or
// grant allows a trade); everything else goes to the rules: allow-all, then
// the session rules, then the persistent rules, the first whose tool name
// and argument pattern match allows, else confirm.
records::PermissionDecision decide_tool_policy(const ToolPermissionContext& context,
                                               const records::Capability& capability,
                                               const nlohmann::json& args);

// decide_tool_policy with null arguments: a rule then matches only through a
// null pattern.
records::PermissionDecision tool_policy_decision(const ToolPermissionContext& context,
                                                 const records::Capability& capability);

// tool_policy_decision with the empty context: the answer depends on the
// capability alone, which is all the auto-execution gate needs.
records::PermissionDecision tool_policy_decision_without_context(
    const records::Capability& capability);

// The rule names this tool (byte for byte) and its pattern matches the
// arguments.
bool rule_matches_call(std::string_view tool_name, const nlohmann::json& args,
                       const settings::ToolAllowRule& rule);

// A null pattern matches anything; an object pattern matches an object that
// has each of its keys with a matching value (other keys ignored); any other
// pattern matches only an equal value (arrays element by element, in order).
bool json_pattern_matches(const nlohmann::json& pattern, const nlohmann::json& value);

// Same tool name and structurally equal argument patterns.
bool tool_allow_rules_equal(const settings::ToolAllowRule& a, const settings::ToolAllowRule& b);

}  // namespace korvend::tools
