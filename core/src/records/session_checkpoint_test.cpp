/*
 * Pins the stored text of a checkpoint in both directions: which keys may be absent, the exact
 * bytes written, and the message, position and path of each read failure. Text already stored has
 * to stay readable, so a changed expectation here means a changed format.
 */
#include "core/src/records/session_checkpoint.hpp"

#include <gtest/gtest.h>

#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

// Only goal is required; the four lists default to empty on reading but are still written, as [].
TEST(SessionCheckpointTest, GoalAloneReadsAndWritesAllFiveKeys) {
  auto checkpoint = session_checkpoint_from_text(R"({"goal":"g"})");
  ASSERT_TRUE(checkpoint) << checkpoint.error().text();
  EXPECT_EQ(*checkpoint, (SessionCheckpoint{"g", {}, {}, {}, {}}));
  EXPECT_EQ(session_checkpoint_to_text(*checkpoint),
            R"({"goal":"g","done":[],"pending":[],"key_facts":[],"active_symbols":[]})");
}

TEST(SessionCheckpointTest, RoundTrip) {
  SessionCheckpoint checkpoint{
      "Rebalance \"core\"", {"read holdings"}, {"sell", "buy"}, {"cash: 5%"}, {"AAPL"}};
  std::string text = session_checkpoint_to_text(checkpoint);
  EXPECT_EQ(text,
            R"({"goal":"Rebalance \"core\"","done":["read holdings"],"pending":["sell","buy"],)"
            R"("key_facts":["cash: 5%"],"active_symbols":["AAPL"]})");
  auto back = session_checkpoint_from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, checkpoint);
}

TEST(SessionCheckpointTest, ReadingErrors) {
  // Columns count from 1 and point at the last character taken in: in the third case the 1 inside
  // done is character 21, and in the fourth the second goal key closes at 18. An array is accepted
  // as a positional form, so [] fails on its length, not its type.
  testing::expect_read_failures<SessionCheckpoint>({
      {"{}", "missing field `goal` at line 1 column 2", ""},
      {"[]",
       "invalid length 0, expected struct SessionCheckpoint with 5 elements at line 1 "
       "column 2",
       ""},
      {R"({"goal":"g","done":[1]})",
       "invalid type: integer `1`, expected a string at line 1 "
       "column 21",
       "done[0]"},
      {R"({"goal":"g","goal":"h"})", "duplicate field `goal` at line 1 column 18", ""},
      {R"({"goal":"g")", "EOF while parsing an object at line 1 column 11", ""},
  });
}

}  // namespace
}  // namespace korvend::records
