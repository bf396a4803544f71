// The capability facts frozen with one planned tool call: shown to clients
// with a held or executed call and stored with a pending action. Also the
// approval options offered for a call held for confirmation.
//
// Plain values, copied when handed on; the functions are pure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::records {

// The outcome of the policy check on one planned call. Only ever written.
enum class PermissionDecision { kAllow, kConfirm, kDeny };
constexpr auto json_enum(json::Tag<PermissionDecision>) {
  return json::enum_names<PermissionDecision>("allow", "confirm", "deny");
}

// One way a person may approve a held call; `id` is the approval scope the
// approval route accepts.
struct ApprovalOption {
  std::string id;
  std::string label;

  bool operator==(const ApprovalOption&) const = default;
};
constexpr auto json_record(json::Tag<ApprovalOption>) {
  return json::record<ApprovalOption>("ApprovalOption", json::required("id", &ApprovalOption::id),
                                      json::required("label", &ApprovalOption::label));
}

struct CapabilitySnapshot {
  std::string connector_id;
  CapabilityRisk risk = CapabilityRisk::kRead;
  ExecutionPolicy execution_policy = ExecutionPolicy::kAuto;
  ToolOwnershipClass execution_class = ToolOwnershipClass::kGatewayOwned;
  std::vector<ApprovalOption> approval_options;
  std::optional<CapabilityDisplay> display;
  PermissionDecision decision = PermissionDecision::kAllow;

  bool operator==(const CapabilitySnapshot&) const = default;
};
constexpr auto json_record(json::Tag<CapabilitySnapshot>) {
  using S = CapabilitySnapshot;
  return json::record<S>(
      "CapabilitySnapshot", json::required("connector_id", &S::connector_id),
      json::required("risk", &S::risk), json::required("execution_policy", &S::execution_policy),
      json::required("execution_class", &S::execution_class),
      json::defaulted("approval_options", &S::approval_options).omit_when_empty(),
      json::defaulted("display", &S::display).omit_when_none(),
      json::required("decision", &S::decision));
}

// The capability's facts with `decision` and no approval options.
CapabilitySnapshot capability_snapshot(const Capability& capability, PermissionDecision decision);

// The options offered for a held call: "once" and "session", then
// "session_all" and "always" unless the risk is trading_denied (trades are
// never granted beyond a single approval).
std::vector<ApprovalOption> held_call_approval_options(CapabilityRisk risk);

// The snapshot of a call held for confirmation: decision "confirm" with the
// options for the capability's risk.
CapabilitySnapshot held_call_snapshot(const Capability& capability);

// Keys sorted; `approval_options` only when not empty, `display` only when
// present (in the display record's written form).
nlohmann::json capability_snapshot_to_value(const CapabilitySnapshot& snapshot);

}  // namespace korvend::records
