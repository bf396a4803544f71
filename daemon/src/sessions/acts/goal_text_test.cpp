/*
 * Runs session_goal_from_message over a table of messages and expected goals, some built by
 * repeating a piece so that their length falls exactly on, or one past, the 80-character limit.
 */
#include "daemon/src/sessions/acts/goal_text.hpp"

#include <gtest/gtest.h>

namespace korvend::daemon {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SessionGoalTest, WordsJoinedBySingleSpacesAndCutAfterEightyCharacters) {
  const std::string ellipsis = "\u2026";
  // In the last two rows each "ab " counts three characters once joined: 26 of them and "cd" make
  // 80, kept whole; 27 and "cde" make 84, cut after 78 + 2.
  const std::pair<std::string, std::string> cases[] = {
      {"  hello   big\tworld ", "hello big world"},
      {"line\r\nbreak\u00a0and\u3000ideographic\u2028space", "line break and ideographic space"},
      {"", ""},
      {" \t\n ", ""},
      {repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), repeat("a", 80) + ellipsis},
      // Characters, not bytes: 80 three-byte characters stay whole.
      {repeat("研", 80), repeat("研", 80)},
      {repeat("研", 81), repeat("研", 80) + ellipsis},
      // The limit counts the joined text: runs of blanks collapse first.
      {repeat("ab    ", 26) + "cd", repeat("ab ", 26) + "cd"},
      {repeat("ab    ", 27) + "cde", repeat("ab ", 26) + "ab" + ellipsis},
  };
  for (const auto& [message, goal] : cases) {
    EXPECT_EQ(session_goal_from_message(message), goal) << message;
  }
}

}  // namespace
}  // namespace korvend::daemon
