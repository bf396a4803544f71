// The kill-switch routes: GET, POST (arm) and DELETE (disarm) /api/kill_switch.
#pragma once

#include <optional>
#include <string>

#include "base/src/json_record.hpp"
#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// The body of POST /api/kill_switch; any key but `reason` is refused.
struct ArmKillSwitchBody {
  std::optional<std::string> reason;
};
constexpr auto json_record(json::Tag<ArmKillSwitchBody>) {
  return json::record<ArmKillSwitchBody>("ArmKillSwitchBody",
                                         json::defaulted("reason", &ArmKillSwitchBody::reason))
      .refusing_unknown_keys();
}

boost::asio::awaitable<http::Response> get_kill_switch(const AppState& state, http::Request&,
                                                       const http::Captures&);
boost::asio::awaitable<http::Response> post_kill_switch(const AppState& state,
                                                        http::Request& request,
                                                        const http::Captures&);
boost::asio::awaitable<http::Response> delete_kill_switch(const AppState& state, http::Request&,
                                                          const http::Captures&);

}  // namespace korvend::daemon
