// The permission rules as the rule routes list them: the session grants of
// the running daemon and the persistent rules of settings.json.
//
// Thread-safety: a coroutine callable from any runtime thread; each grant
// collection is locked only while it is copied, and the file is read on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace korvend::daemon {

struct AppState;

// {"ok":true,"persistent_rules":[rule...],"session_allow_all":[session id...],
// "session_rules":[[session id,[rule...]]...]}; rules as
// {"args_pattern","tool_name"}.
boost::asio::awaitable<nlohmann::json> list_permission_rules(const AppState& state);

}  // namespace korvend::daemon
