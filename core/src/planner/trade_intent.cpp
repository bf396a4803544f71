/*
 * Decides by words whether a tool name is about trading. The name is lower-cased and cut into
 * pieces at separators; a single telling word is enough, otherwise two neighbouring pieces must
 * form an action and object pair. The pieces are views into the lower-cased copy, which must stay
 * alive and unchanged until the last comparison.
 */
#include "core/src/planner/trade_intent.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace korvend::planner {

namespace {

constexpr std::array<std::string_view, 3> kSingleWords = {"trade", "buy", "sell"};
constexpr std::array<std::string_view, 7> kActionWords = {"place",  "submit", "cancel", "close",
                                                          "modify", "amend",  "open"};
constexpr std::array<std::string_view, 4> kObjectWords = {"order", "orders", "position",
                                                          "positions"};
// "place" and "submit" only ever stand before the object.
constexpr std::array<std::string_view, 5> kTrailingActionWords = {"cancel", "close", "modify",
                                                                  "amend", "open"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view piece) {
  return std::find(words.begin(), words.end(), piece) != words.end();
}

bool is_separator(char c) { return c == '_' || c == '-' || c == '.' || c == ':' || c == '/'; }

}  // namespace

bool is_trade_intent(std::string_view tool_name) {
  std::string lower(tool_name);
  // Only A to Z change, so the bytes of other characters stay as they are whatever the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Every piece counts, the empty ones between adjacent separators included:
  // they keep "place__order" from pairing its two words.
  std::vector<std::string_view> pieces;
  std::string_view rest = lower;
  for (;;) {
    auto cut = std::find_if(rest.begin(), rest.end(), is_separator);
    // The piece is stored before the end test, so the text after the last separator counts too,
    // and an empty name gives one empty piece.
    pieces.push_back(rest.substr(0, static_cast<std::size_t>(cut - rest.begin())));
    if (cut == rest.end()) break;
    rest.remove_prefix(static_cast<std::size_t>(cut - rest.begin()) + 1);
  }
  for (std::string_view piece : pieces) {
    if (one_of(kSingleWords, piece)) return true;
  }
  // Comparing i + 1 keeps the second word of the pair inside the list; a single piece gives no
  // round.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (one_of(kActionWords, pieces[i]) && one_of(kObjectWords, pieces[i + 1])) return true;
    // "orders.cancel" matches here, while "order_place" does not.
    if (one_of(kObjectWords, pieces[i]) && one_of(kTrailingActionWords, pieces[i + 1])) {
      return true;
    }
  }
  return false;
}

}  // namespace korvend::planner
