/*
 * Compares the compact text of one fully filled action with a literal, so a missing, extra,
 * renamed or reordered key fails the test, and checks one status word on its own.
 */
#include "daemon/src/sessions/acts/pending_action_value.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::daemon {
namespace {

TEST(PendingActionValueTest, EveryKeySortedWithValuesAsHeld) {
  store::PendingAction action;
  action.id = "p1";
  action.session_id = "s1";
  action.tool_call_id = "tc1";
  action.connector_id = "broker";
  action.tool_name = "place_order";
  action.source = "chat";
  // A braced list of one string-keyed pair becomes a JSON object, here {"raw":"not json"}, not an
  // array.
  action.capability_snapshot = {{"raw", "not json"}};
  // Null arguments must still appear, as "args":null.
  action.args = nullptr;
  action.status = store::PendingStatus::kOrphaned;
  action.created_at_ms = -1;
  action.updated_at_ms = 2;
  EXPECT_EQ(json::compact(pending_action_to_value(action)),
            R"({"args":null,"capability_snapshot":{"raw":"not json"},"connector_id":"broker",)"
            R"("created_at_ms":-1,"id":"p1","session_id":"s1","source":"chat","status":"orphaned",)"
            R"("tool_call_id":"tc1","tool_name":"place_order","updated_at_ms":2})");
  EXPECT_EQ(pending_status_to_value(store::PendingStatus::kExpired), "expired");
}

}  // namespace
}  // namespace korvend::daemon
