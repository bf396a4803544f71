// Whether a tool name speaks of trading: the test behind refusing to
// pre-authorise trading tools and auditing plugin tool names.
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace korvend::planner {

// The name is lower-cased (ASCII letters only) and split at "_", "-", ".",
// ":" and "/", keeping empty pieces. True when a piece is "trade", "buy" or
// "sell", when an action word (place, submit, cancel, close, modify, amend,
// open) is directly followed by an object word (order(s), position(s)), or
// when an object word is directly followed by cancel, close, modify, amend
// or open. Words compare whole; camel case is not split.
bool is_trade_intent(std::string_view tool_name);

}  // namespace korvend::planner
