/*
 * Checks that the approval options follow the risk of a capability and that a snapshot is written
 * as exact compact JSON. A helper builds a capability in which the risk alone varies, and the
 * tests pass it, or just a risk, through the snapshot functions. Comparing whole strings also
 * catches a changed key order or a key that should have been left out.
 */
#include "core/src/records/capability_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/json_writer.hpp"

namespace korvend::records {
namespace {

// Filled by position, so the values must follow the member order of Capability. The policy is
// kConfirm whatever the risk, so a difference in the options can come from the risk alone.
Capability capability(CapabilityRisk risk) {
  return Capability{"c1",
                    "place_order",
                    "Place an order",
                    nlohmann::json::object(),
                    risk,
                    {CapabilitySurface::kBackend},
                    ExecutionPolicy::kConfirm,
                    ToolOwnershipClass::kConnectorOwned,
                    "broker",
                    std::nullopt};
}

// Keeps the order, so a comparison with the expected ids fails on swapped options as well as on a
// missing one.
std::vector<std::string> option_ids(const CapabilitySnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& option : snapshot.approval_options) ids.push_back(option.id);
  return ids;
}

TEST(CapabilitySnapshotTest, HeldCallOffersOptionsByRisk) {
  const std::vector<std::string> all = {"once", "session", "session_all", "always"};
  const struct {
    CapabilityRisk risk;
    std::vector<std::string> ids;
  } cases[] = {
      {CapabilityRisk::kRead, all},        {CapabilityRisk::kWrite, all},
      {CapabilityRisk::kLocalUi, all},     {CapabilityRisk::kExternalNetwork, all},
      {CapabilityRisk::kDestructive, all}, {CapabilityRisk::kTradingDenied, {"once", "session"}},
  };
  for (const auto& c : cases) {
    CapabilitySnapshot snapshot = held_call_snapshot(capability(c.risk));
    // The number printed on failure is the enum value of the risk, which tells the table rows
    // apart.
    EXPECT_EQ(option_ids(snapshot), c.ids) << static_cast<int>(c.risk);
    EXPECT_EQ(snapshot.decision, PermissionDecision::kConfirm);
  }
}

TEST(CapabilitySnapshotTest, WrittenWithSortedKeys) {
  Capability cap = capability(CapabilityRisk::kTradingDenied);
  EXPECT_EQ(json::compact(capability_snapshot_to_value(held_call_snapshot(cap))),
            R"({"approval_options":[{"id":"once","label":"Approve once"},)"
            R"({"id":"session","label":"Allow for this session"}],"connector_id":"broker",)"
            R"("decision":"confirm","execution_class":"connector_owned",)"
            R"("execution_policy":"confirm","risk":"trading_denied"})");

  // Without options the first key is connector_id; a display keeps its
  // written form (empty members left out).
  cap.risk = CapabilityRisk::kRead;
  // Only risk_copy is filled, so the display is written with that single key.
  cap.display = CapabilityDisplay{"", "Reads", {}};
  EXPECT_EQ(json::compact(
                capability_snapshot_to_value(capability_snapshot(cap, PermissionDecision::kAllow))),
            R"({"connector_id":"broker","decision":"allow","display":{"risk_copy":"Reads"},)"
            R"("execution_class":"connector_owned","execution_policy":"confirm","risk":"read"})");
  // This snapshot does not go through held_call_snapshot and its capability has no display, so
  // both optional keys are absent.
  EXPECT_EQ(json::compact(capability_snapshot_to_value(capability_snapshot(
                capability(CapabilityRisk::kWrite), PermissionDecision::kDeny))),
            R"({"connector_id":"broker","decision":"deny","execution_class":"connector_owned",)"
            R"("execution_policy":"confirm","risk":"write"})");
}

TEST(CapabilitySnapshotTest, HeldCallOptionsInTableOrderWithLabels) {
  EXPECT_EQ(held_call_approval_options(CapabilityRisk::kWrite),
            (std::vector<ApprovalOption>{{"once", "Approve once"},
                                         {"session", "Allow for this session"},
                                         {"session_all", "Allow all for this session"},
                                         {"always", "Always allow"}}));
}

}  // namespace
}  // namespace korvend::records
