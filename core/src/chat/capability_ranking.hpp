// The keyword ranking that cuts a long capability list down to the tools a
// user's message is most likely about before the list is offered to the
// planner.
//
// Pure functions, safe from any thread; rank_capabilities_off_serving_path
// is a coroutine for the shared runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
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

// Lists longer than this are ranked on the blocking pool: ranking lower-cases
// and searches every tool's name and description, well over the 15-30 us of
// a hop to another thread at this size, and with the thousands of tools
// client hosts may offer it would hold up every other connection of the
// calling worker.
inline constexpr std::size_t kRankOnBlockingPoolAbove = 256;

// rank_capabilities, on the blocking pool of the calling task's runtime when
// `list` is longer than kRankOnBlockingPoolAbove, else in place. `list` must
// not change until it returns.
boost::asio::awaitable<std::vector<records::Capability>> rank_capabilities_off_serving_path(
    std::string query, const std::vector<records::Capability>& list);

}  // namespace korvend::chat
