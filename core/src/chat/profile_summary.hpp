// The user-profile lines a chat turn shows the model.
#pragma once

#include <string>
#include <vector>

#include "core/src/records/profile.hpp"

namespace korvend::chat {

// "{kind} ({percent}%)" for each detected behaviour pattern whose confidence
// is above 0.5, the percentage rounded to a whole number.
std::vector<std::string> pattern_percent_lines(
    const std::vector<records::RuntimePattern>& patterns);

// The one-line summary of a stored profile, its parts joined by "; ":
// "Frequent tasks: ...", "Frequent topics: ...", "Common tools: {name} x{count}"
// for the first five tools (each only when there is something to list),
// always "Runtime consistency: {percent}%", then "Observed patterns: ..."
// when a pattern qualifies (pattern_percent_lines).
std::string user_profile_summary(const records::UserProfile& profile);

}  // namespace korvend::chat
