// The auto-execution gate: whether a capability may run without asking the
// user, and if not, the first rule that stops it. Delegated runs (scoped
// subagents and their child sessions) use it to pick the tools they may call
// on their own.
//
// Pure; safe from any thread. The reasons are static strings.
#pragma once

#include <optional>
#include <string_view>

#include "core/src/records/capability.hpp"

namespace korvend::tools {

// The rules, tested in this order:
//   "execution_class_not_safe"  execution class untrusted_exec_denied
//   "risk_not_read"             risk other than read
//   "execution_policy_not_auto" policy other than auto
//   "policy_not_allow"          the policy decision with an empty context is not allow
//   "args_unavailable"          not one of the built-in tools "memory_search" and
//                               "workspace_fetchContextRef" (exact name)
// Returns the reason of the first rule that blocks, or nullopt.
std::optional<std::string_view> auto_approval_block_reason(const records::Capability& capability);

}  // namespace korvend::tools
