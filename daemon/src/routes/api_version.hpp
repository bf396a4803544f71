// The API version every answer announces, and GET /api/version.
#pragma once

#include <nlohmann/json.hpp>

namespace korvend::daemon {

inline constexpr char kApiVersion[] = "3";
inline constexpr char kApiVersionHeader[] = "x-korvend-api-version";

// {"api_version":3,"header":"x-korvend-api-version","version":"3"}
nlohmann::json get_api_version();

}  // namespace korvend::daemon
