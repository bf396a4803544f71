// The tool policy decision as callers without a policy context see it: no
// permission rules, no hard-deny prefixes, no session grants, every flag off.
// With such a context the answer depends on the capability alone, which is
// all the auto-execution gate and the connector invoke route need.
//
// Pure functions; safe from any thread.
#pragma once

#include "core/src/records/capability.hpp"
#include "core/src/records/capability_snapshot.hpp"

namespace korvend::tools {

// "deny" for policy deny or an untrusted execution class; "allow" for policy
// auto with a risk of read, local_ui or external_network; otherwise
// "confirm" (no rule or grant can turn it into "allow" here).
records::PermissionDecision tool_policy_decision_without_context(
    const records::Capability& capability);

}  // namespace korvend::tools
