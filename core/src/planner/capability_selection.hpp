// Which capabilities one planner request offers the model: all of them when
// there are at most 50, else up to 50 chosen by matching the query against
// tool names and descriptions.
//
// Pure functions over caller-owned values; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/capability.hpp"
#include "core/src/records/session_message.hpp"

namespace korvend::planner {

inline constexpr std::size_t kMaxPlannerCapabilities = 50;

// The capabilities offered for `query`:
// - at most 50 capabilities: all of them, in catalog order;
// - else those whose lower-cased tool name or description contains the
//   lower-cased query, or, when none does, one of its terms (ASCII words of
//   3 bytes or more; other words whole and as runs of 2 and 3 characters);
//   each match stands for the first capability of its connector and tool
//   name, sorted by (connector_id, tool_name, id) without repeats;
// - when nothing matches, the whole catalog in that order; then the first 50.
// Taken by value: a catalog moved in is handed back, or picked from,
// without a copy.
std::vector<records::Capability> select_planner_capabilities(
    std::vector<records::Capability> capabilities, std::string_view query);

// The search terms of a query, in the order they are tried.
std::vector<std::string> capability_query_terms(std::string_view query);

// The text of the last user message, or "" when there is none.
std::string last_user_text(const std::vector<chat::SessionMessage>& messages);

}  // namespace korvend::planner
