/*
 * Compares whole JSON texts, so key order and empty lists count too.
 */
#include "core/src/chat/checkpoint.hpp"

#include <gtest/gtest.h>

namespace korvend::chat {
namespace {

TEST(CheckpointTest, GoalsAndFactsOfAStep) {
  // "root" is first and active, so it appears both as the goal and under pending; "third" failed
  // and appears nowhere.
  std::vector<SessionGoal> goals = {
      {.summary = "root", .status = GoalStatus::kActive},
      {.summary = "first", .status = GoalStatus::kDone},
      {.summary = "second", .status = GoalStatus::kPending},
      {.summary = "third", .status = GoalStatus::kFailed},
      {.summary = "fourth", .status = GoalStatus::kDone},
  };
  EXPECT_EQ(checkpoint_json_text(build_session_checkpoint(goals, "in_progress", 7)),
            R"({"goal":"root","done":["first","fourth"],"pending":["root","second"],)"
            R"("key_facts":["status: in_progress","history_len: 7"],"active_symbols":[]})");
  // The x delimiter is needed because the `)"` after "no goal" would end a plain raw string.
  EXPECT_EQ(checkpoint_json_text(build_session_checkpoint(std::nullopt, "completed", 0)),
            R"x({"goal":"(no goal)","done":[],"pending":[],)x"
            R"x("key_facts":["status: completed","history_len: 0"],"active_symbols":[]})x");
  // An empty list, unlike nullopt, passes the presence test and must still reach the placeholder.
  EXPECT_EQ(build_session_checkpoint(std::vector<SessionGoal>{}, "denied", 2).goal, "(no goal)");
}

}  // namespace
}  // namespace korvend::chat
