// GET /api/version: the API version every answer announces
// (http/api_version.hpp).
#pragma once

#include <nlohmann/json.hpp>

namespace korvend::daemon {

// {"api_version":3,"header":"x-korvend-api-version","version":"3"}
nlohmann::json get_api_version();

}  // namespace korvend::daemon
