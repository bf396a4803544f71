// The keyword ranking that cuts a long capability list down to the tools a
// user's message is most likely about before the list is offered to the
// planner.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/capability.hpp"

namespace korvend::chat {

// Lists this long or shorter are never ranked.
inline constexpr std::size_t kMaxRankedCapabilities = 30;

// The query's tokens, in order with duplicates: after lower-casing, runs of
// ASCII digits and lower-case letters of at least 3 characters, a lone
// ideograph, and every pair of neighbouring ideographs of a longer run.
std::vector<std::string> capability_rank_tokens(std::string_view query);

// At most 30 capabilities: the list itself when it has 30 or fewer or when
// no capability scores; else those whose lower-cased tool name or
// description contains a token (2 points per token with an ideograph, 1
// per other token), best score first, equal scores in list order.
std::vector<records::Capability> rank_capabilities(std::string_view query,
                                                   const std::vector<records::Capability>& list);

}  // namespace korvend::chat
