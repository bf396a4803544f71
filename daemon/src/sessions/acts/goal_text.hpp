// The goal a session takes from its first message.
#pragma once

#include <string>
#include <string_view>

namespace korvend::daemon {

// The message's words (split at every run of Unicode white space) joined by
// single spaces; a result of 81 or more characters is cut to its first 80
// followed by "…". Pure.
std::string session_goal_from_message(std::string_view message);

}  // namespace korvend::daemon
