// The rules of the client-host registry that need no lock: a host's row in
// the host list, which host runs a tool, the lease window and what a lease
// hands out, and a call as a poll answers it. The registry (service.hpp)
// applies them to its entries under its locks.
//
// Pure functions over plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/events/host_tool_call.hpp"
#include "daemon/src/hosts/client_host.hpp"

namespace korvend::daemon {

// One row of the host list: host_id, device_label, user_label (or null),
// capabilities, has_snapshot, pending_tool_call_count, updated_at_ms.
nlohmann::json host_row_to_value(const std::string& host_id, const ClientHostEntry& entry);

// True when the host offers the tool: one of its custom capabilities has
// the tool name as `tool_name` or `id`, or one of its registered capability
// names is "frontend_local", the tool name, or the tool name with every "_"
// turned into ".".
bool host_offers_tool(const ClientHostRegistration& host, std::string_view tool_name);

// Which hosts can take a call now: those whose stream someone follows, and
// those that fetched their calls (polled or connected) at or after
// `fetched_since_ms`.
struct HostReach {
  const std::set<std::string>* following = nullptr;
  std::int64_t fetched_since_ms = 0;

  bool reaches(const std::string& host_id, const ClientHostEntry& entry) const;
};

// The host that runs a call of the tool, among the hosts offering it: the
// session's own host (`session_host`, the one the session was created with)
// when `reach` can take it now; else the first, in the registry's order,
// that `reach` can take it now; else, when nobody can take it now, the
// session's own host, then the first in order, where the call waits for
// that host's next connect or poll. Nothing when no host offers it.
std::optional<std::string> choose_client_host(
    const std::map<std::string, ClientHostEntry>& hosts, std::string_view tool_name,
    const HostReach& reach, const std::optional<std::string>& session_host = std::nullopt);

// Half of the host tool timeout (at least 2 ms before halving): a call handed
// out is not handed out again within this many milliseconds.
std::int64_t lease_window_ms(std::uint64_t host_tool_timeout_ms);

// Hands out, in queue order, every call never leased or whose lease is at
// least `window_ms` old, stamping it leased now; the calls stay queued. A
// call of a session `held` names (when given) is not handed out.
// Stamps the host fetched now, and touches updated_at_ms when anything was
// handed out. Returns copies.
std::vector<HostToolCallLease> lease_calls(
    ClientHostEntry& entry, std::int64_t now_ms, std::int64_t window_ms,
    const std::function<bool(const std::string& session_id)>& held = nullptr);

// The calls as a poll answers them: the lease JSON without `v` and `type`.
nlohmann::json host_tool_call_poll_value(const HostToolCallLease& lease);

}  // namespace korvend::daemon
