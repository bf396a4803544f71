// One tool call as a run hands it to the executor, and what comes back.
//
// Plain values owned by their holder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/src/records/capability_snapshot.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::tools {

struct ToolCallRequest {
  std::string connector_id;
  std::string tool_name;  // as the planner used it, maybe with the renaming prefix
  std::string tool_call_id;
  std::string session_id;
  nlohmann::json args;
  records::PermissionDecision decision = records::PermissionDecision::kAllow;
  records::ToolOwnershipClass execution_class = records::ToolOwnershipClass::kGatewayOwned;
  records::ExecutionPolicy execution_policy = records::ExecutionPolicy::kAuto;
};

// A tool's result value and its status.
struct ToolCallResult {
  nlohmann::json result;
  records::ToolResultStatus status = records::ToolResultStatus::kOk;
};

}  // namespace korvend::tools
