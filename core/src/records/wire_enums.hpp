// The enums that travel between the daemon and its clients as snake_case
// strings, each with its wire names in the order of its values.
#pragma once

#include "base/src/json_record.hpp"

namespace korvend::records {

// Defines enums for capabilities, tools and memory, and pairs each with its wire strings through a
// json_enum function. The pairing is by position: kLocalUi has value 2 and takes the third name,
// "local_ui". An enumerator added, removed or moved needs the same change in the name list, or
// later values get the wrong string.
enum class CapabilityRisk {
  kRead,
  kWrite,
  kLocalUi,
  kExternalNetwork,
  kDestructive,
  kTradingDenied
};
// The json::Tag parameter lets argument-dependent lookup find this function, so it has to stay in
// the namespace of its enum.
constexpr auto json_enum(json::Tag<CapabilityRisk>) {
  return json::enum_names<CapabilityRisk>("read", "write", "local_ui", "external_network",
                                          "destructive", "trading_denied");
}

enum class CapabilitySurface { kBackend, kFrontend, kConnector, kMcp, kHost };
constexpr auto json_enum(json::Tag<CapabilitySurface>) {
  return json::enum_names<CapabilitySurface>("backend", "frontend", "connector", "mcp", "host");
}

enum class ExecutionPolicy { kAuto, kConfirm, kDeny, kProposalOnly };
constexpr auto json_enum(json::Tag<ExecutionPolicy>) {
  return json::enum_names<ExecutionPolicy>("auto", "confirm", "deny", "proposal_only");
}

enum class ToolOwnershipClass {
  kGatewayOwned,
  kConnectorOwned,
  kFrontendLocal,
  kUntrustedExecDenied
};
constexpr auto json_enum(json::Tag<ToolOwnershipClass>) {
  return json::enum_names<ToolOwnershipClass>("gateway_owned", "connector_owned", "frontend_local",
                                              "untrusted_exec_denied");
}

enum class DisplayFormatter { kRaw, kSymbol, kPeriod };
constexpr auto json_enum(json::Tag<DisplayFormatter>) {
  return json::enum_names<DisplayFormatter>("raw", "symbol", "period");
}

enum class ToolResultStatus { kOk, kError, kDenied, kRequiresClientHost };
// These are the same strings that ToolAuditRecord holds in result_status as plain text, so a
// renamed status has to change in both places.
constexpr auto json_enum(json::Tag<ToolResultStatus>) {
  return json::enum_names<ToolResultStatus>("ok", "error", "denied", "requires_client_host");
}

enum class MemoryKind { kEpisodic, kSemantic, kProcedural };
constexpr auto json_enum(json::Tag<MemoryKind>) {
  return json::enum_names<MemoryKind>("episodic", "semantic", "procedural");
}

}  // namespace korvend::records
