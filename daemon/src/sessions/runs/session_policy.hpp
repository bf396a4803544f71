// The tool policy of one run of a session: the capabilities it may call and
// the permission context they are checked against, with the default budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/src/chat/run_policy.hpp"
#include "core/src/records/capability.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// The capabilities; the start-up settings' hard-deny prefixes; the
// permission rules of settings.json read afresh (the start-up copy when the
// file cannot be read); the rules granted to the session and its allow-all
// grant; the default run budget and no price. Never fails.
boost::asio::awaitable<chat::SessionToolPolicy> resolve_session_policy(
    const AppState& state, std::vector<records::Capability> capabilities, std::string session_id);

}  // namespace korvend::daemon
