/*
 * Answers the API version both as a number and as text, taken from one constant that std::stoi
 * must be able to parse.
 */
#include "daemon/src/routes/api_version.hpp"

#include <string>

#include "daemon/src/http/api_version.hpp"

namespace korvend::daemon {

nlohmann::json get_api_version() {
  return {{"api_version", std::stoi(http::kApiVersion)},
          {"header", http::kApiVersionHeader},
          {"version", http::kApiVersion}};
}

}  // namespace korvend::daemon
