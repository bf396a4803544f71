/*
 * Copies the facts of one capability into a snapshot and joins them to a permission decision. A
 * held call starts from the same plain copy with the decision confirm, then gains approval options
 * chosen by its risk, so both kinds of snapshot share one field mapping.
 */
#include "core/src/records/capability_snapshot.hpp"

namespace korvend::records {

CapabilitySnapshot capability_snapshot(const Capability& capability, PermissionDecision decision) {
  // approval_options stays empty here, and an empty list is left out of the written form.
  CapabilitySnapshot snapshot;
  snapshot.connector_id = capability.connector_id;
  snapshot.risk = capability.risk;
  snapshot.execution_policy = capability.execution_policy;
  snapshot.execution_class = capability.execution_class;
  snapshot.display = capability.display;
  snapshot.decision = decision;
  return snapshot;
}

std::vector<ApprovalOption> held_call_approval_options(CapabilityRisk risk) {
  std::vector<ApprovalOption> options = {{"once", "Approve once"},
                                         {"session", "Allow for this session"}};
  if (risk != CapabilityRisk::kTradingDenied) {
    options.push_back({"session_all", "Allow all for this session"});
    options.push_back({"always", "Always allow"});
  }
  return options;
}

CapabilitySnapshot held_call_snapshot(const Capability& capability) {
  CapabilitySnapshot snapshot = capability_snapshot(capability, PermissionDecision::kConfirm);
  snapshot.approval_options = held_call_approval_options(capability.risk);
  return snapshot;
}

nlohmann::json capability_snapshot_to_value(const CapabilitySnapshot& snapshot) {
  return json::to_value(snapshot);
}

}  // namespace korvend::records
