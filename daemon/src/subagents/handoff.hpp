// Agent handoffs in the daemon: a confidence-gated transfer of control that
// runs the receiving agent as a scoped child session, and a strategy handoff
// forwarded to a plugin connector's gateway over HTTP.
//
// Neither stores anything itself. Coroutines for any task of the runtime;
// the gateway call runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/src/subagents/handoff.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/subagents/runs.hpp"

namespace korvend::daemon {

// A gateway that never answers fails the call after this long, head and
// body together.
inline constexpr std::chrono::seconds kGatewayCallLimit{300};

// The error of a transfer whose child run was cancelled, the kill switch
// not being armed.
inline constexpr char kHandoffAborted[] = "handoff transfer aborted";

// 422 when the gate rejects, 202 "pending_approval" when it asks for human
// review, else 200 with the receiving child's package (500 with the child's
// error). The child run is registered in the RunRegistry (RunKind::kHandoff)
// while it runs: arming the kill switch cancels it, and the answer is then
// the 500 naming the switch, once the calls the child left out are settled
// (settle_cut_child_calls).
boost::asio::awaitable<SubagentAnswer> handoff_transfer(AppState state,
                                                        subagents::HandoffTransfer transfer);

// Forwards `body` to the gateway of the connector it (or
// KORVEND_HANDOFF_CONNECTOR_ID) names and answers the gateway's status and
// JSON body, or a 400/502 failure. Redirects are never followed, so the
// connector's bearer token reaches only the connector's own host.
boost::asio::awaitable<SubagentAnswer> strategy_handoff(AppState state, nlohmann::json body);

}  // namespace korvend::daemon
