// SessionToolPolicy: what an agentic run checks its calls against — the
// tools it may call, the permission context of the session, extra policy
// layers asked first, and the run's budget.
//
// A plain value built once per run and owned by it.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/src/chat/budget.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/capability_snapshot.hpp"
#include "core/src/tools/tool_policy.hpp"

namespace korvend::chat {

// One extra policy layer: its decision for a call, or none when it has no
// opinion.
using PolicyLayer = std::function<std::optional<records::PermissionDecision>(
    const records::Capability& capability, const nlohmann::json& args)>;

struct SessionToolPolicy {
  std::vector<records::Capability> capabilities;
  // Hard-deny prefixes, persistent and session rules, the allow-all grant.
  tools::ToolPermissionContext permissions;
  // Asked in order before the permission context; the first opinion
  // decides. The runs built so far carry none.
  std::vector<PolicyLayer> layers;
  RunBudget budget;
  double price_per_output_token = 0.0;
};

// The budget every session run starts with: 120 s, $2.00, no token limit,
// 2 planner attempts.
inline RunBudget default_run_budget() { return RunBudget{}; }

}  // namespace korvend::chat
