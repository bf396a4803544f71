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

}  // namespace korvend::chat
