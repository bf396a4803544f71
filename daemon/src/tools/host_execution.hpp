// Tool calls that only a client host can run (class frontend_local): the
// executor's client-host path, and the hand-over of a host's posted outcome
// to the call waiting for it.
//
// A call is queued in the chosen host's entry, announced on the host's event
// stream, and waits for the outcome on a one-shot channel registered in the
// host registry's `host_result_waiters` under its tool call id, for at most
// `host_tool_timeout_ms`. The host posts the outcome to the session's
// tool-result route, which dequeues the call and sends the outcome through
// the waiter.
//
// Thread-safety: coroutines on the daemon's runtime, callable from any task.
// Each takes the host map, the host channels and the waiters one at a time,
// never two together, and holds none across the wait for a host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json_record.hpp"
#include "core/src/records/wire_enums.hpp"
#include "core/src/tools/tool_call.hpp"
#include "daemon/src/hosts/client_host.hpp"

namespace korvend::daemon {

struct AppState;

// True when the host offers the tool: one of its custom capabilities has
// the tool name as `tool_name` or `id`, or one of its registered capability
// names is "frontend_local", the tool name, or the tool name with every "_"
// turned into ".".
bool host_offers_tool(const ClientHostRegistration& host, std::string_view tool_name);

// The id of the first host, in the registry's order, that offers the tool.
std::optional<std::string> choose_client_host(const std::map<std::string, ClientHostEntry>& hosts,
                                              std::string_view tool_name);

// Runs the call on the first host offering it and returns the host's outcome
// as it was posted, or: requires_client_host when no host offers the tool,
// client_host_timeout (status error) when no outcome came in time (the
// waiter and the queued call are then removed), or
// client_host_result_channel_closed (status error) when a later call under
// the same tool call id took the waiter over. The waiter is registered
// before the call is queued, so a host answering at once is never missed,
// and an outcome posted while the time runs out still counts. However the
// wait ends, also when the calling run is cancelled, the call's own waiter
// is removed; a call left queued by a cancelled run stays until a result is
// posted.
boost::asio::awaitable<tools::ToolCallResult> execute_on_client_host(
    const AppState& state, const tools::ToolCallRequest& request);

// The body a host posts with a call's outcome. Unknown keys are skipped; a
// missing `result` reads as null, a missing or null `status` as ok.
struct ToolResultBody {
  std::string tool_call_id;
  std::optional<records::ToolResultStatus> status;
  nlohmann::json result;
};
constexpr auto json_record(json::Tag<ToolResultBody>) {
  using B = ToolResultBody;
  return json::record<B>("ToolResultBody", json::required("tool_call_id", &B::tool_call_id),
                         json::defaulted("status", &B::status),
                         json::defaulted("result", &B::result));
}

struct HostResultDelivery {
  bool found = false;      // a queued call of the session had this id
  bool delivered = false;  // its waiting call received the outcome
};

// The session's queued calls with this id are removed from every host;
// when there were any, the outcome goes to the waiter registered under the
// id (taken out), and `delivered` tells whether the call still listened.
boost::asio::awaitable<HostResultDelivery> deliver_host_tool_result(const AppState& state,
                                                                    std::string session_id,
                                                                    std::string tool_call_id,
                                                                    tools::ToolCallResult outcome);

}  // namespace korvend::daemon
