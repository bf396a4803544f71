// The client-host registry's operations: registering a host, listing hosts,
// keeping their workspace snapshots, leasing their queued tool calls and
// opening their event streams.
//
// The host map and the host channels each sit behind their own async mutex
// in AppState; each operation holds the host map for one lookup, insert or
// walk and never across other I/O, and releases it before taking the
// channel map. All functions may be called from any runtime thread; the
// AppState must outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/records/workspace_snapshot.hpp"
#include "daemon/src/events/json_broadcast.hpp"
#include "daemon/src/hosts/client_host.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// Registers (or re-registers, replacing the entry whole: its queued calls and
// snapshot are dropped) under the given id, or under a new UUID when the id
// is blank after trimming white space; a non-blank id is kept as sent.
// Returns the id used.
boost::asio::awaitable<std::string> register_client_host(const AppState& state,
                                                         ClientHostRegistration registration);

// One row of the host list: host_id, device_label, user_label (or null),
// capabilities, has_snapshot, pending_tool_call_count, updated_at_ms.
nlohmann::json host_row_to_value(const std::string& host_id, const ClientHostEntry& entry);

// Every registered host's row.
boost::asio::awaitable<std::vector<nlohmann::json>> list_client_hosts(const AppState& state);

// Stores the snapshot (its host_id set to `host_id`) for a registered host;
// false when the host is not registered.
boost::asio::awaitable<bool> put_workspace_snapshot(const AppState& state, std::string host_id,
                                                    records::WorkspaceSnapshot snapshot);

// True when a host is registered under this id.
boost::asio::awaitable<bool> is_client_host_registered(const AppState& state, std::string host_id);

struct SnapshotLookup {
  bool registered = false;
  std::optional<records::WorkspaceSnapshot> snapshot;
};
boost::asio::awaitable<SnapshotLookup> get_workspace_snapshot(const AppState& state,
                                                              std::string host_id);

// Half of the host tool timeout (at least 2 ms before halving): a call handed
// out is not handed out again within this many milliseconds.
std::int64_t lease_window_ms(std::uint64_t host_tool_timeout_ms);

// Hands out, in queue order, every call never leased or whose lease is at
// least `window_ms` old, stamping it leased now; the calls stay queued.
// Touches updated_at_ms when anything was handed out. Returns copies.
std::vector<HostToolCallLease> lease_calls(ClientHostEntry& entry, std::int64_t now_ms,
                                           std::int64_t window_ms);

// lease_calls on the host's entry with the daemon's timeout; nothing when the
// host is not registered.
boost::asio::awaitable<std::optional<std::vector<HostToolCallLease>>> lease_host_tool_calls(
    const AppState& state, std::string host_id);

// The calls as a poll answers them: the lease JSON without `v` and `type`.
nlohmann::json host_tool_call_poll_value(const HostToolCallLease& lease);

// What a host's stream starts from: a receiver on the host's channel (made
// with capacity 512 when missing) and the calls leased to this connection.
struct HostStreamStart {
  JsonBroadcast::Receiver receiver;
  std::vector<HostToolCallLease> leases;
};
// Nothing (and no channel made) when the host is not registered.
boost::asio::awaitable<std::optional<HostStreamStart>> open_host_stream(const AppState& state,
                                                                        std::string host_id);

// The host's sender, its channel made with capacity 512 when missing (idle
// channels of other hosts are dropped first). Send through it at once: a
// channel left without receivers is dropped on a later lookup, and a stream
// opened after that listens on a new one.
boost::asio::awaitable<JsonBroadcast> host_event_sender(const AppState& state, std::string host_id);

}  // namespace korvend::daemon
