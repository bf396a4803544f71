// HostToolCallLease: one tool call queued for a client host, and its JSON as
// the host sees it on its stream and in a poll: a `tool_call` event enriched
// with the lease fields.
//
// Plain value owned by its holder; the function is pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/records/capability_snapshot.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::daemon {

struct HostToolCallLease {
  std::optional<std::int64_t> leased_at_ms;  // set when handed out
  // Set when a host was first handed the call (on its stream or in a poll),
  // and kept when the host registers again and leased_at_ms is cleared: a
  // host that took the call may have run it. Not part of the JSON.
  bool taken = false;
  std::string tool_call_id;
  std::string session_id;
  std::string connector_id;
  std::string tool_name;
  nlohmann::json args;
  std::int64_t requested_at_ms = 0;  // set when queued
  records::PermissionDecision decision = records::PermissionDecision::kAllow;
  records::ExecutionPolicy execution_policy = records::ExecutionPolicy::kAuto;

  bool operator==(const HostToolCallLease&) const = default;
};

// {"args","connector_id","decision","execution_policy","leased_at_ms" (only
// when set),"requested_at_ms","session_id","tool_call_id","tool_name",
// "type":"tool_call","v":1}, keys sorted.
nlohmann::json host_tool_call_to_json(const HostToolCallLease& lease);

}  // namespace korvend::daemon
