/*
 * Turns a message into a one-line session goal, joining its words with single spaces before
 * shortening, so that extra whitespace uses up none of the limit.
 */
#include "daemon/src/sessions/acts/goal_text.hpp"

#include "base/src/text.hpp"

namespace korvend::daemon {

namespace {

constexpr std::size_t kGoalChars = 80;

}  // namespace

std::string session_goal_from_message(std::string_view message) {
  std::string joined;
  bool in_word = false;
  while (!message.empty()) {
    text::Decoded c = text::decode_utf8(message);
    std::string_view piece = message.substr(0, c.length);
    message.remove_prefix(c.length);
    if (c.valid && text::is_unicode_white_space(c.value)) {
      in_word = false;
      continue;
    }
    // The space is added only before a later word, so "  a \n b " becomes "a b".
    if (!in_word && !joined.empty()) joined.push_back(' ');
    in_word = true;
    joined.append(piece);
  }
  return text::shorten_chars(joined, kGoalChars);
}

}  // namespace korvend::daemon
