/*
 * Checks that a runtime-context message is built only when the context holds something and is
 * recognised by role and prefix together, and that role words survive a round trip.
 */
#include "core/src/records/session_message.hpp"

#include <gtest/gtest.h>

namespace korvend::chat {
namespace {

TEST(SessionMessageTest, RuntimeContextMessage) {
  EXPECT_EQ(runtime_context_message(records::ChatContext{}), std::nullopt);
  std::optional<SessionMessage> message =
      runtime_context_message(records::ChatContext{.user_profile_summary = "p"});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->role, MessageRole::kSystem);
  EXPECT_EQ(message->text, "Runtime context JSON:\n{\"user_profile_summary\":\"p\"}");
  EXPECT_TRUE(is_runtime_context_message(*message));

  // Same text but the user role, so only the role can make the check fail.
  SessionMessage user = make_user_message(message->text);
  EXPECT_FALSE(is_runtime_context_message(user));
  for (std::string word : {"user", "assistant", "tool", "system"}) {
    EXPECT_EQ(message_role_name(message_role_from_name(word)), word);
  }
  // An unknown word loses its spelling: it would be written back as system.
  EXPECT_EQ(message_role_from_name("developer"), MessageRole::kSystem);
}

}  // namespace
}  // namespace korvend::chat
