// Tool calls that only a client host can run (class frontend_local): the
// executor's client-host path, and the body a host posts with a call's
// outcome.
//
// A call is queued in the host registry (hosts/service.hpp) for a host
// offering its tool (the host the session was created with first, when it
// can take the call), announced on the host's event stream, and waits for
// the outcome for at most `host_tool_timeout_ms`. The host posts the outcome
// to the session's tool-result route, which hands it over through
// HostRegistry::deliver.
//
// Thread-safety: a coroutine on the daemon's runtime, callable from any task;
// it holds no lock across the wait for a host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"
#include "core/src/records/wire_enums.hpp"
#include "core/src/tools/tool_call.hpp"

namespace korvend::daemon {

struct AppState;

// Runs the call on the host chosen for it and returns the host's outcome
// as it was posted, or: requires_client_host when no host offers the tool,
// client_host_timeout (status error) when no outcome came in time (the
// waiter and the queued call are then removed), or
// client_host_result_channel_closed (status error) when a later call of the
// same session under the same tool call id took the waiter over (calls of
// other sessions under that id wait apart). The waiter is registered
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

}  // namespace korvend::daemon
