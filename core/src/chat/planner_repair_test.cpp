/*
 * Checks the repaired request against one whose error text contains quotes. They must come out
 * escaped inside the feedback JSON, after the original message. The session id and context are
 * compared as well, since only the message may change.
 */
#include "core/src/chat/planner_repair.hpp"

#include <gtest/gtest.h>

namespace korvend::chat {
namespace {

TEST(PlannerRepairTest, FeedbackIsAppendedToTheMessageOnly) {
  records::ChatContext context{.user_profile_summary = "likes charts"};
  planner::PlanRequest request("s-1", "quote AAPL", context);
  planner::PlanRequest repaired = planner_repair_prompt(request, "bad \"args\"");
  EXPECT_EQ(repaired.user_message,
            "quote AAPL\n\nPlanner repair feedback JSON:\n"
            R"({"error":"bad \"args\"","instruction":"Select exactly one currently provided )"
            R"(capability, keep connector_id/tool_name unchanged from the capability list, and )"
            R"(return args as a JSON object."})");
  EXPECT_EQ(repaired.session_id, "s-1");
  EXPECT_EQ(repaired.context, context);
}

}  // namespace
}  // namespace korvend::chat
