// Status codes as error messages write them: the number and
// its standard reason phrase ("429 Too Many Requests"), or the number and
// "<unknown status code>" when the code has no standard phrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvend::net {

std::optional<std::string_view> status_reason(int status);
std::string status_text(int status);

}  // namespace korvend::net
