#include "daemon/src/routes/api_version.hpp"

#include <string>

namespace korvend::daemon {

nlohmann::json get_api_version() {
  return {{"api_version", std::stoi(kApiVersion)},
          {"header", kApiVersionHeader},
          {"version", kApiVersion}};
}

}  // namespace korvend::daemon
